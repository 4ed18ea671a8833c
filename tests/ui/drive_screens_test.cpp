// The screens before unlock that need Google Drive: the token-cache unlock screen with its
// worker, and the Google authorization screen with its link, copy and Cancel.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "browser.h"
#include "core/paths.h"
#include "drive/records.h"
#include "drive/token_codec.h"
#include "jobs/token_cache_unlock.h"
#include "state/sync_flags.h"
#include "storage/attempts.h"
#include "storage/open.h"
#include "support/app_fixture.h"
#include "support/gui_harness.h"
#include "support/local_env.h"
#include "support/vault_files.h"
#include "sync/sync.h"
#include "views/auth/connect.h"
#include "views/auth/unlock_token_cache.h"

namespace tarnwick::views::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jobs::kTokenCacheMissingText;
using jobs::kTokenCacheStuckText;
using jobs::TokenCacheUnlockJob;
using jobs::unlock_token_cache_task;

// tokencache.enc sealed under the key of `vault_envelope`, as a connected device keeps it.
std::string token_cache_for(const std::string& vault_envelope) {
    // The vault is opened with the fixture passphrase so that the token cache can be sealed under
    // the same master key, salt and KDF settings. A cache made from one envelope therefore belongs
    // to that envelope, and a vault with another salt will not open with its key.
    auto opened = storage::unlock_vault(test::as_bytes(test::kPassphrase), test::as_bytes(vault_envelope));
    EXPECT_TRUE(opened.has_value());
    // EXPECT_TRUE records the failure but lets the function go on, so this return keeps the lines
    // below from dereferencing an empty result. The caller then gets an empty string.
    if (!opened.has_value()) return {};
    drive::AuthenticatedTokenCache cache;
    // The salt and KDF settings go into the cache's own JSON here and are passed to
    // encrypt_token_cache again below. Both uses take them from the opened vault, so the two
    // cannot drift apart.
    cache.salt = opened->salt;
    cache.kdf = opened->kdf;
    drive::TokenInfo token;
    // The length is given by hand and has to match the literal: "access-token-1" is 14 characters
    // and "refresh-token-1" is 15. Change both together.
    token.access_token = SecretString("access-token-1", 14);
    token.refresh_token = SecretString("refresh-token-1", 15);
    cache.tokens.emplace("https://www.googleapis.com/auth/drive.appdata", std::move(token));
    auto plain = cache.to_json();
    EXPECT_TRUE(plain.has_value());
    auto sealed = drive::encrypt_token_cache(plain->span(), *opened->master_key, opened->salt, opened->kdf);
    EXPECT_TRUE(sealed.has_value());
    return sealed.has_value() ? test::envelope_text(*sealed) : std::string();
}

class DriveScreens : public test::AppTest {
  protected:
    // The count of failed decryptions outlives a single test. Without the reset, wrong guesses
    // made earlier would carry over, and a first wrong passphrase could read "(2/5)" where these
    // tests expect "(1/5)".
    void SetUp() override {
        AppTest::SetUp();
        storage::reset_failed_decryptions();
        data_ = user_data_path();
    }
    // The thread-failure switch and the browser launcher are global hooks, so they are put back
    // here for the tests that follow. The loop then draws frames while the busy screen (index 6)
    // is up, because a frame is what takes a worker's result. It gives up after 600 rounds of 10
    // ms, about six seconds, so a stuck worker cannot hang the run.
    void TearDown() override {
        sync::testing::set_spawn_fails(false);
        browser::testing::set_launcher({});
        for (int i = 0; i < 600 && screen() == 6; ++i) {
            gui_.frame(body());
            if (screen() == 6) std::this_thread::sleep_for(10ms);
        }
        AppTest::TearDown();
    }
    // The job remembers the session generation at the moment it is built. Build it after set_state
    // and before anything that is meant to make it stale, because a later change of the generation
    // is how a lock during the job is noticed.
    TokenCacheUnlockJob job(std::string_view passphrase) {
        TokenCacheUnlockJob j;
        j.passphrase = SecretString(passphrase.data(), passphrase.size());
        j.runtime = app_->runtime;
        j.session_generation = state::SESSION_GENERATION.load();
        return j;
    }
    // Runs the job's body here and hands its result back as the frame that takes it would.
    void run_to_end(TokenCacheUnlockJob& j) {
        // The task runs on the test's own thread, so no waiting is needed. An outcome without a
        // next state means the screen has to stay as it is, and the early return also skips the
        // follow-up work. Otherwise the new state goes in first, because start_after_unlock works
        // on the state it finds there, for example to put a toast on the fresh session.
        jobs::UnlockOutcome outcome = unlock_token_cache_task(j);
        if (!outcome.next) return;
        set_state(std::move(*outcome.next));
        jobs::start_after_unlock(std::move(outcome.after), app_->state, app_->runtime);
    }
    template <typename Screen>
    const Screen* current() {
        // Gives null when another screen is up. The pointer leads into the shared state and no
        // lock is taken here, so callers hold the state mutex for as long as they use it.
        return std::get_if<Screen>(&app_->state->state);
    }
    fs::path data_;
};

// Every worker thread the sync module would start fails here, so that what the unlock asked for
// shows in the end state: a toast on the session for a sync pass, the error screen for a connect.
TEST_F(DriveScreens, TokenCacheUnlockOutcomes) {
    // The vault and the token cache share one key, which is the normal situation of a connected
    // device. The cases below start from this pair and spoil one part or the other.
    const std::string local = test::make_envelope();
    const std::string cache = token_cache_for(local);
    // With another salt the same passphrase leads to a different key, so the token cache opens
    // while this vault does not.
    test::EnvelopeParts other_key;
    other_key.salt = "b3RoZXJzYWx0b3RoZXJzYWx0";
    const std::string foreign = test::make_envelope(other_key);
    const std::string newer = test::make_envelope(test::EnvelopeParts().with_format(5));
    // Used as a prefix further down, so whatever follows the thread-failure text in the error
    // message does not matter to the check.
    const std::string connect_failed = "Failed to connect to Google Drive: " + std::string(sync::kThreadFailedText);
    const fs::path cache_path = data_ / "tokencache.enc";
    // Builds an arrange step that puts the good vault beside a given damaged cache. The bytes are
    // captured by value because the parameter is gone once the outer lambda returns, while the
    // vault text and the path are locals of the test and can be captured by reference.
    const auto damaged_cache = [&](std::string bytes) {
        return [&, bytes] {
            test::put_file(data_ / "local_vault.enc", local);
            test::put_file(cache_path, bytes);
        };
    };
    // Changes one character in the middle and keeps the length. An 'A' becomes 'B' and anything
    // else becomes 'A', so the result is sure to differ from the original whatever stood there.
    std::string altered_cache = cache;
    altered_cache[altered_cache.size() / 2] = altered_cache[altered_cache.size() / 2] == 'A' ? 'B' : 'A';
    std::string damaged_local = local;
    damaged_local[damaged_local.size() / 2] = damaged_local[damaged_local.size() / 2] == 'A' ? 'B' : 'A';
    // UnlockedCacheRemoved: with the message as its toast, no sync asked, the cache gone (still
    // there for the text of a cache that could not be removed), nothing counted.
    enum class End { Unlocked, UnlockedAndSyncAsked, UnlockedCacheRemoved, Stays, ErrorScreen, ConnectAsked };
    // Each arrange step starts from an emptied data directory that holds nothing but an intact
    // tokencache.enc. A case therefore adds a vault, or removes or spoils the cache, and need not
    // clean up after the case before it.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string passphrase;
        End end;
        std::string message;  // of the screen it stays on or the error screen
    };
    const std::string good(test::kPassphrase);
    // A vector rather than a fixed array, since the pipe cases are appended afterwards on
    // platforms that have them.
    std::vector<Case> cases = {
        {"vault opens and a sync is asked for", [&] { test::put_file(data_ / "local_vault.enc", local); }, good,
         End::UnlockedAndSyncAsked, ""},
        {"a staged remote copy holds the sync back",
         [&] {
             test::put_file(data_ / "local_vault.enc", local);
             // The mere presence of this file is what changes the outcome. The vault is the same
             // as in the case above, yet here no thread-failure toast may appear, which shows that
             // no sync was asked for.
             test::put_file(data_ / "local_vault.enc.pending_remote", local);
         },
         good, End::Unlocked, ""},
        {"wrong passphrase counts", [&] { test::put_file(data_ / "local_vault.enc", local); }, "not the passphrase",
         End::Stays, "Incorrect Master Passphrase. (1/5)"},
        {"token cache gone since the start", [&] { fs::remove(data_ / "tokencache.enc"); }, good, End::ErrorScreen,
         std::string(kTokenCacheMissingText)},
        {"no local vault asks the connect worker", [] {}, good, End::ConnectAsked, ""},
        {"local vault under another key asks the connect worker",
         [&] { test::put_file(data_ / "local_vault.enc", foreign); }, good, End::ConnectAsked, ""},
        {"newer local vault stays with the reason", [&] { test::put_file(data_ / "local_vault.enc", newer); }, good,
         End::Stays, "This vault uses a newer Tarnwick format (v5). Please update Tarnwick before opening it."},
        {"cache cut short beside the vault", damaged_cache(cache.substr(0, 30)), good, End::UnlockedCacheRemoved,
         std::string(drive::kTokenCacheRemovedWarning)},
        {"cache altered beside the vault", damaged_cache(altered_cache), good, End::UnlockedCacheRemoved,
         std::string(drive::kTokenCacheRemovedWarning)},
        {"cache a directory that cannot be removed",
         [&] {
             test::put_file(data_ / "local_vault.enc", local);
             // The loop has already written a regular cache file under this name, so it has to go
             // before a directory can be created there. The file "x" placed inside keeps the
             // directory from being empty, and a plain remove fails on a directory with contents.
             fs::remove(cache_path);
             fs::create_directory(cache_path);
             test::put_file(cache_path / "x", "x");
         },
         good, End::UnlockedCacheRemoved, std::string(kTokenCacheStuckText)},
        {"damaged cache, wrong passphrase counts", damaged_cache(cache.substr(0, 30)), "not the passphrase", End::Stays,
         "Incorrect Master Passphrase. (1/5)"},
        {"damaged cache and vault, an intact older save",
         [&] {
             // Neither the vault nor the cache is intact here, and the older save is the one file
             // that still opens. The expected text names that backup, so the passphrase must have
             // been tried against it, and the screen stays instead of unlocking.
             test::put_file(data_ / "local_vault.enc", damaged_local);
             test::put_file(data_ / "local_vault.enc.bak", local);
             test::put_file(cache_path, altered_cache);
         },
         good, End::Stays,
         "Corrupted vault format: Vault file is damaged; a backup copy opens with this passphrase: "
         "local_vault.enc.bak"},
    };
    // Windows has no named pipes in the file system.
    if (!test::kWindows) {
        // A plain blocking open for reading waits on a pipe until someone writes to it, and nobody
        // does here. Reaching the expected end shows that the unlock does not get stuck on such a
        // path and treats it like a damaged cache.
        cases.push_back({"cache a pipe beside the vault",
                         [&] {
                             test::put_file(data_ / "local_vault.enc", local);
                             fs::remove(cache_path);
                             // Inside this lambda a failed ASSERT leaves the lambda alone and not
                             // the whole test, so the checks in the loop still run afterwards.
                             ASSERT_EQ(test::make_fifo(cache_path), 0);
                         },
                         good, End::UnlockedCacheRemoved, std::string(drive::kTokenCacheRemovedWarning)});
        // Without a vault there is nothing left to test the passphrase against, so the unlock
        // cannot blame the passphrase. It ends on the error screen and the count of failed
        // decryptions stays at zero.
        cases.push_back({"a pipe and nothing else to test the passphrase",
                         [&] {
                             fs::remove(cache_path);
                             ASSERT_EQ(test::make_fifo(cache_path), 0);
                         },
                         good, End::ErrorScreen,
                         "Token cache could not be read (path is not a regular file); removed it (reconnect Google "
                         "Drive)"});
    }
    // Switched on once for the whole loop. TearDown switches it off again, also when an ASSERT
    // ends the test early.
    sync::testing::set_spawn_fails(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The count starts at zero for each case, so both wrong-passphrase cases expect "(1/5)"
        // whatever their order in the list.
        storage::reset_failed_decryptions();
        // Emptying the directory also removes backups, staged copies, pipes and directories left
        // by the case before, any of which would change the next outcome.
        fs::remove_all(data_);
        fs::create_directories(data_);
        test::put_file(data_ / "tokencache.enc", cache);
        c.arrange();
        // The busy screen stands in for what the app shows during the job. If an outcome brought
        // no next state, Busy would remain, and it is none of the states that the checks below
        // look for.
        set_state(state::Busy{"Decrypting Token Cache...", false});
        TokenCacheUnlockJob j = job(c.passphrase);
        run_to_end(j);

        // Taken after the job has finished and held to the end of the round, because the pointers
        // used in the switch lead into the shared state.
        std::lock_guard lock(app_->state->mutex);
        switch (c.end) {
            case End::Unlocked:
            // Both ends must look the same apart from the toast. The salt shows that the session
            // really holds the vault from the local file, and there is no Drive client because no
            // worker thread could start to provide one.
            case End::UnlockedAndSyncAsked: {
                const state::VaultSession* s = state::session_of(app_->state->state);
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(s->vault.salt.view(), test::kSaltText);
                EXPECT_EQ(s->drive_client, nullptr);
                EXPECT_FALSE(s->unsaved());
                EXPECT_TRUE(s->sync_activity->idle());
                // rfind with position 0 can match at the very start and nowhere else, so this is a
                // prefix test. The comparison on the next line works in both directions: the toast
                // must be there when a sync was asked for and must be missing when it was held
                // back.
                const bool asked = s->toast.has_value() && s->toast->text.rfind(sync::kThreadFailedText, 0) == 0;
                EXPECT_EQ(asked, c.end == End::UnlockedAndSyncAsked);
                break;
            }
            case End::UnlockedCacheRemoved: {
                const state::VaultSession* s = state::session_of(app_->state->state);
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(s->vault.salt.view(), test::kSaltText);
                EXPECT_EQ(s->drive_client, nullptr);
                EXPECT_TRUE(s->sync_activity->idle());
                ASSERT_TRUE(s->toast.has_value());
                EXPECT_EQ(s->toast->text, c.message);
                // One line covers both variants. The entry must still exist when the message says
                // it could not be removed, and must be gone with the ordinary removal warning.
                EXPECT_EQ(fsutil::entry_exists(cache_path), c.message == kTokenCacheStuckText);
                EXPECT_EQ(storage::failed_decryptions(), 0U);
                break;
            }
            case End::Stays: {
                const auto* screen = current<state::UnlockTokenCache>();
                ASSERT_NE(screen, nullptr);
                // value_or turns a missing error into an empty string, so a screen without a
                // message shows up as a failed comparison and not as a read of an empty optional.
                EXPECT_EQ(screen->error.value_or(""), c.message);
                break;
            }
            case End::ErrorScreen: {
                const auto* error = current<state::Error>();
                ASSERT_NE(error, nullptr);
                EXPECT_EQ(error->message, c.message);
                EXPECT_EQ(storage::failed_decryptions(), 0U);
                break;
            }
            case End::ConnectAsked: {
                const auto* error = current<state::Error>();
                ASSERT_NE(error, nullptr);
                // The message has to begin with the expected text. The full message is printed on
                // failure, since a prefix test alone would not show what came instead.
                EXPECT_EQ(error->message.rfind(connect_failed, 0), 0U) << error->message;
                break;
            }
        }
    }
}

TEST_F(DriveScreens, TokenCacheUnlockEndsOnTheErrorScreenAtTheFifthWrongPassphrase) {
    const std::string local = test::make_envelope();
    test::put_file(data_ / "local_vault.enc", local);
    test::put_file(data_ / "tokencache.enc", token_cache_for(local));
    // The count is not reset between the rounds. Each guess carries its own number because
    // repeating the same wrong passphrase would not count again, and the fifth round would then
    // not reach the limit.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        set_state(state::UnlockTokenCache{});
        TokenCacheUnlockJob j = job("still not it #" + std::to_string(attempt));
        run_to_end(j);
        std::lock_guard lock(app_->state->mutex);
        // Rounds one to four return to the passphrase screen with "(1/5)" up to "(4/5)". The fifth
        // has no "(5/5)" text; it goes straight to the error screen.
        if (attempt < 5) {
            const auto* screen = current<state::UnlockTokenCache>();
            ASSERT_NE(screen, nullptr);
            EXPECT_EQ(screen->error.value_or(""), "Incorrect Master Passphrase. (" + std::to_string(attempt) + "/5)");
        } else {
            const auto* error = current<state::Error>();
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->message, "Too many failed attempts. Local data has been securely wiped.");
        }
    }
}

TEST_F(DriveScreens, TokenCacheUnlockAfterALockChangesNothing) {
    const std::string local = test::make_envelope();
    test::put_file(data_ / "local_vault.enc", local);
    test::put_file(data_ / "tokencache.enc", token_cache_for(local));
    sync::testing::set_spawn_fails(true);
    // The order of the rounds matters. The second one deletes the vault that the first one needs,
    // and the count of wrong guesses runs on from one round to the next.
    for (const bool vault_present : {true, false}) {
        SCOPED_TRACE(vault_present ? "with a local vault" : "without a local vault");
        if (!vault_present) fs::remove(data_ / "local_vault.enc");
        set_state(state::Busy{"Decrypting Token Cache...", false});
        TokenCacheUnlockJob j = job(test::kPassphrase);
        // The job was built just above and still carries the old generation. Although its
        // passphrase is right, its outcome must now bring neither a new state nor any follow-up,
        // so the Busy screen set before it stays up.
        state::invalidate_sync_sessions();  // the lock while the job runs
        run_to_end(j);
        EXPECT_EQ(screen(), 6U);
        // The job also never counted a try it did not make.
        set_state(state::UnlockTokenCache{});
        // Another guess than the first round's: the same one again would not count.
        TokenCacheUnlockJob wrong = job(vault_present ? "not it" : "not it either");
        // This job was built after the lock and so carries the current generation, which means its
        // wrong guess does count. The message then gives the total: 1 in the first round and 2 in
        // the second. A try counted by the stale job would have raised it.
        run_to_end(wrong);
        std::lock_guard lock(app_->state->mutex);
        const auto* screen_now = current<state::UnlockTokenCache>();
        ASSERT_NE(screen_now, nullptr);
        EXPECT_EQ(screen_now->error.value_or(""),
                  "Incorrect Master Passphrase. (" + std::to_string(vault_present ? 1 : 2) + "/5)");
    }
}

TEST_F(DriveScreens, TokenCacheScreenHandsThePassphraseToAWorker) {
    const std::string local = test::make_envelope();
    test::put_file(data_ / "local_vault.enc", local);
    test::put_file(data_ / "tokencache.enc", token_cache_for(local));
    test::put_file(data_ / "local_vault.enc.pending_remote", local);  // keeps the sync pass out
    // Starting makes the app choose its first screen from the files on disk. With a token cache
    // present that is screen 2, even though a local vault lies beside it.
    set_state(state::Starting{});
    gui_.frames(3, body());
    ASSERT_EQ(screen(), 2U);
    EXPECT_TRUE(gui_.shows("Unlock Tarnwick"));
    EXPECT_TRUE(gui_.shows("Enter Master Passphrase:"));
    EXPECT_FALSE(gui_.shows("Local Vault Mode"));
    gui_.click("##unlock_passphrase", body());
    gui_.type(test::kPassphrase, body());
    ASSERT_EQ(app_->pre_unlock.passphrase.size(), test::kPassphrase.size());
    // Enter hands the passphrase to the worker, and the input buffer must be empty right
    // afterwards so that the secret does not linger in the screen's state.
    gui_.press(ImGuiKey_Enter, body());
    EXPECT_TRUE(app_->pre_unlock.passphrase.empty());
    gui_.frame(body());
    // The worker may already be done by this frame, so the busy text is checked just when the busy
    // screen is still up. Demanding it would make the test depend on timing.
    if (screen() == 6U) {
        EXPECT_TRUE(gui_.shows("Decrypting Token Cache..."));
    }
    // Frames have to go on while waiting, because the worker's result is taken over by a frame.
    // Sleeping alone would leave the busy screen up until the limit of about six seconds.
    for (int i = 0; i < 600 && screen() == 6U; ++i) {
        gui_.frame(body());
        if (screen() == 6U) std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(app_->state->mutex);
    const auto* back = current<state::UnlockTokenCache>();
    // GoogleTest evaluates the streamed text when the comparison fails, which here means that the
    // pointer is not null, so reading the error through it is fine.
    EXPECT_EQ(back, nullptr) << back->error.value_or("");
    EXPECT_EQ(app_->state->state.index(), state::kUnlockedIndex);
}

TEST_F(DriveScreens, AuthorizationScreenOffersTheUrlOnceThereIsOne) {
    std::vector<std::vector<std::string>> launched;
    // The hook records the command line instead of starting a browser, which lets the test count
    // launches and look at their arguments.
    browser::testing::set_launcher([&](const std::vector<std::string>& argv) { launched.push_back(argv); });
    // The screen and the test share this slot. Publishing into it later is enough to change what
    // the screen draws, without setting a new state.
    auto slot = std::make_shared<state::AuthUrlSlot>();
    set_state(state::ConnectDrive{slot});
    gui_.frames(2, body());
    EXPECT_TRUE(gui_.shows(kConnectingText));
    EXPECT_TRUE(gui_.shows("(Check your browser if this is your first time!)"));
    EXPECT_FALSE(gui_.shows("Open Google Drive Authorization"));
    EXPECT_FALSE(gui_.shows(kCopyAuthUrl));

    const std::string url = "http://127.0.0.1:9/auth?client_id=test&state=abc";
    slot->publish(url);
    gui_.frames(2, body());
    EXPECT_FALSE(gui_.shows("(Check your browser if this is your first time!)"));
    EXPECT_TRUE(gui_.shows("Please click the link below to authorize the app:"));
    gui_.click(kCopyAuthUrl, body());
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), url);
    ASSERT_TRUE(app_->toast.has_value());
    EXPECT_EQ(app_->toast->text, kAuthUrlCopiedToast);
    // Copying the link must not open the browser as well. The later check for exactly one launch
    // relies on this.
    EXPECT_TRUE(launched.empty());
    gui_.click("Open Google Drive Authorization", body());
    ASSERT_EQ(launched.size(), 1U);
    // The address is the last argument. What comes before it is the command that opens a browser,
    // so the test leaves that part open.
    EXPECT_EQ(launched[0].back(), url);
    // Neither button leaves the authorization screen, which keeps waiting for the sign-in to
    // finish.
    EXPECT_EQ(screen(), 3U);
}

TEST_F(DriveScreens, CancelDropsTheSignInAndGoesWhereTheFilesSay) {
    test::EnvelopeParts tagged;
    tagged.etag = "\"cloud-7\"";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Index of the expected state: 1 when there is nothing to unlock, 2 for the token-cache
        // screen and 4 for the vault's own unlock screen.
        std::size_t screen;
        std::string etag;  // UnlockVault only
    };
    std::vector<Case> cases = {
        {"nothing", [] {}, 1, ""},
        {"token cache only", [&] { test::put_file(data_ / "tokencache.enc", "x"); }, 2, ""},
        {"local vault before the token cache",
         [&] {
             test::put_file(data_ / "tokencache.enc", "x");
             test::put_file(data_ / "local_vault.enc", test::make_envelope(tagged));
         },
         4, "\"cloud-7\""},
        {"an envelope without a tag reads the sidecar",
         [&] {
             test::put_file(data_ / "local_vault.enc", test::make_envelope());
             // The sidecar's text is expected back unchanged, with its quotes and even the final
             // newline.
             test::put_file(data_ / "local_vault.etag", "\"side\"\n");
         },
         4, "\"side\"\n"},
        {"an unreadable vault file counts as none",
         [&] {
             // The token cache is present, yet the expected screen is 1 and not 2. A vault entry
             // that exists but cannot be read does not make Cancel fall back to the token cache.
             test::put_file(data_ / "tokencache.enc", "x");
             fs::create_directories(data_ / "local_vault.enc");
         },
         1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_);
        fs::create_directories(data_);
        c.arrange();
        // Set to a nonzero value first, so that the zero found after Cancel proves that it was
        // cleared.
        state::SYNC_FLAGS.remote_newer_format.store(3);
        set_state(state::ConnectDrive{std::make_shared<state::AuthUrlSlot>()});
        gui_.frame(body());
        // Both generations are read right before the click, and each must have moved by exactly
        // one afterwards. That step is what makes work started under the old sign-in stale.
        const std::uint64_t session_before = state::SESSION_GENERATION.load();
        const std::uint64_t sync_before = state::SYNC_GENERATION.load();
        gui_.click("Cancel", body());
        EXPECT_EQ(state::SESSION_GENERATION.load(), session_before + 1);
        EXPECT_EQ(state::SYNC_GENERATION.load(), sync_before + 1);
        EXPECT_EQ(state::SYNC_FLAGS.remote_newer_format.load(), 0U);
        std::lock_guard lock(app_->state->mutex);
        ASSERT_EQ(app_->state->state.index(), c.screen);
        // Null in the cases that end on another screen, whose index has been checked above. On the
        // vault screen the envelope must match the file byte for byte, and no Drive client may be
        // left from the cancelled sign-in.
        if (const auto* unlock = current<state::UnlockVault>()) {
            EXPECT_EQ(unlock->etag, c.etag);
            EXPECT_EQ(unlock->drive_client, nullptr);
            EXPECT_EQ(unlock->envelope_bytes.view(), test::read_file(data_ / "local_vault.enc"));
        }
    }
}

}  // namespace
}  // namespace tarnwick::views::auth
