// The File menu in headless frames over a temporary home: backups through a scripted file dialog
// (refusals, saving first, the written file), the backup's bytes, the active-vault check,
// Settings, Lock Vault, Quit and the Import placeholder.
#include "views/vault/file_menu.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "core/config.h"
#include "core/paths.h"
#include "fsutil.h"
#include "gui/repaint.h"
#include "jobs/backup.h"
#include "jobs/file_dialog.h"
#include "json.h"
#include "state/clock.h"
#include "state/sync_flags.h"
#include "storage/open.h"
#include "storage/save.h"
#include "support/app_fixture.h"
#include "support/local_env.h"
#include "support/scripted_picker.h"
#include "support/vault_files.h"

namespace tarnwick::views::vault {
namespace {

namespace fs = std::filesystem;

SecretBytes bytes_of(std::string_view text) {
    SecretBytes out;
    out.append(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return out;
}
std::string text_of(const SecretBytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

class FileMenu : public test::AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        session_ = &unlock_saved();  // only the menu saves
        frame();
    }
    // The item, then frames until a backup it started has ended.
    void menu(std::string_view item) {
        gui_.click("File", body());
        gui_.click(item, body());
        // Lock Vault and Quit may have ended the session.
        const auto backing_up = [this] { return screen() == state::kUnlockedIndex && session_->backup_job != nullptr; };
        EXPECT_TRUE(frames_until([&] { return !backing_up(); }));
    }
    // An edit the file does not have yet.
    void edit() {
        ASSERT_TRUE(session_->vault.add_folder(::tarnwick::vault::kRootId, "Unsaved folder").has_value());
        ASSERT_TRUE(session_->unsaved());
    }
    std::string toast() const { return session_->toast ? session_->toast->text : std::string(); }
    fs::path vault_path() const { return core::local_vault_path(); }
    std::size_t folders_in(const fs::path& file) {
        auto bytes = storage::read_vault_file(file);
        if (!bytes.has_value()) return 0;
        auto opened = storage::open_vault_envelope(bytes->span(), *session_->key);
        return opened.has_value() ? opened->vault.root.subfolders.size() : 0;
    }

    test::PickerScope picker_;
    state::VaultSession* session_ = nullptr;
};

TEST(FileMenuBackupJson, DropsLocalMembersAndSortsEveryObjectCompactly) {
    const std::string in =
        "{ \"salt\": \"c2FsdA\", \"etag\": null, \"payload_b64\": \"AAAA\",\n"
        "  \"kdf\": {\"t_cost\": 3, \"algorithm\": \"argon2id\", \"p_cost\": 1, \"m_cost\": 65536},\n"
        "  \"unsynced_changes\": true, \"hide_portable_warning\": false, \"format_version\": 4,\n"
        "  \"zz_unknown\": [ {\"b\": 1, \"a\": \"\xC3\xA9\"} ] }";
    EXPECT_EQ(text_of(backup_json(bytes_of(in))),
              "{\"format_version\":4,\"hide_portable_warning\":false,\"kdf\":{\"algorithm\":\"argon2id\","
              "\"m_cost\":65536,\"p_cost\":1,\"t_cost\":3},\"payload_b64\":\"AAAA\",\"salt\":\"c2FsdA\","
              "\"zz_unknown\":[{\"a\":\"\xC3\xA9\",\"b\":1}]}");
}

TEST(FileMenuBackupJson, CopiesAnythingButAnObjectByteForByte) {
    for (const std::string& in : {std::string("[{\"etag\": 1}]  "), std::string("{\"etag\": "), std::string("\"text\""),
                                  std::string("\xEF\xBB\xBF{\"etag\":1}"), std::string("")}) {
        SCOPED_TRACE(in);
        EXPECT_EQ(text_of(backup_json(bytes_of(in))), in);
    }
}

TEST_F(FileMenu, ActiveVaultPathSeesThroughLinksAndSpellings) {
    const fs::path vault = vault_path();
    const fs::path dir = vault.parent_path();
    const fs::path other = root_ / "other";
    fs::create_directories(other);
    if (test::kSymlinks) {
        fs::create_symlink(vault, other / "link.enc");
        fs::create_directory_symlink(dir, other / "dir_link");
    }
    if (!test::kWindows) fs::create_hard_link(vault, other / "hard.enc");
    struct Case {
        fs::path active;
        fs::path chosen;
        bool same;
        bool link = false;  // needs a symbolic link made
        bool hard = false;  // a hard link: told apart from a copy only where the test has seen it (not Wine)
    };
    const Case cases[] = {
        {vault, vault, true},
        {vault, other / "link.enc", true, true},
        {vault, dir / ".." / dir.filename() / vault.filename(), true},
        {vault, other / "dir_link" / vault.filename(), true, true},
        {vault, dir / "." / vault.filename(), true},
        // Through directories a write would create: ".." after them leads back.
        {vault, dir / "missing" / ".." / vault.filename(), true},
        {vault, dir / "missing" / "deeper" / ".." / ".." / vault.filename(), true},
        {vault, other / "missing" / ".." / ".." / dir.lexically_relative(root_) / vault.filename(), true},
        {vault, other / "dir_link" / "missing" / ".." / vault.filename(), true, true},
        {vault, other / "hard.enc", true, false, true},
        {vault, dir / "missing" / ".." / "Tarnwick_backup.enc", false},
        {vault, other / "Tarnwick_backup.enc", false},
        {vault, dir / "not_yet.enc", false},
        {vault, other / "missing_dir" / vault.filename(), false},
        {vault, vault.filename(), false},
        {root_ / "gone.enc", root_ / "gone.enc", true},
        {root_ / "gone.enc", root_ / "." / "gone.enc", false},
    };
    for (const Case& c : cases) {
        // Without links only the spelling cases run (test::kNoSymlinks says why).
        if ((c.link && !test::kSymlinks) || (c.hard && test::kWindows)) continue;
        SCOPED_TRACE(c.chosen.string());
        EXPECT_EQ(is_active_vault_path(c.active, c.chosen), c.same);
    }
}

TEST_F(FileMenu, ProgramFilePathsAreTheDataDirectorysOwnAndTheSettings) {
    const fs::path dir = vault_path().parent_path();
    const fs::path other = root_ / "other";
    fs::create_directories(other);
    if (test::kSymlinks) fs::create_directory_symlink(dir, other / "dir_link");
    test::put_file(dir / "tokencache.enc", "cache");
    struct Case {
        fs::path chosen;
        bool own;
        bool link = false;
    };
    const Case cases[] = {
        {dir / "tokencache.enc", true},
        {dir / "TokenCache.ENC", true},
        {dir / "local_vault.etag", true},
        {dir / "local_state.enc", true},
        {dir / "local_vault.base.enc", true},
        {dir / "tarnwick.log", true},
        {dir / "local_vault.enc.pending_remote", true},
        {dir / "local_vault.enc.conflict-1700000000-1", true},
        {dir / ".local_vault.enc.99.1.tmp", true},
        {dir / "missing" / ".." / "local_state.enc", true},
        {other / "dir_link" / "tokencache.enc", true, true},
        {core::config_path(), true},
        {dir / "Tarnwick_backup.enc", false},
        {dir / "sub" / "tokencache.enc", false},
        {root_ / "tokencache.enc", false},
        {other / "local_state.enc", false},
    };
    for (const Case& c : cases) {
        if (c.link && !test::kSymlinks) continue;
        SCOPED_TRACE(c.chosen.string());
        EXPECT_EQ(is_program_file_path(c.chosen), c.own);
    }
}

TEST_F(FileMenu, BackupOntoAnyOtherSpellingOfTheVaultOrOntoADataFileIsRefused) {
    edit();
    const fs::path dir = vault_path().parent_path();
    const std::string before = test::read_file(vault_path());
    test::put_file(dir / "tokencache.enc", "cache");
    struct Case {
        fs::path chosen;
        std::string_view toast;
        bool link = false;
    };
    std::vector<Case> cases = {
        {dir / "missing" / ".." / "local_vault.enc", kBackupRefused},
        {dir / "a" / "b" / ".." / ".." / "local_vault.enc", kBackupRefused},
        {dir / "tokencache.enc", kBackupRefusedDataFile},
        {dir / "missing" / ".." / "local_state.enc", kBackupRefusedDataFile},
        {core::config_path(), kBackupRefusedDataFile},
    };
    if (test::kSymlinks) {
        fs::create_directory_symlink(dir, root_ / "dir_link");
        cases.push_back({root_ / "dir_link" / "missing" / ".." / "local_vault.enc", kBackupRefused});
        cases.push_back({root_ / "dir_link" / "tokencache.enc", kBackupRefusedDataFile});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen.string());
        session_->toast.reset();
        picker_->answer = c.chosen;
        menu("Backup Vault...");
        EXPECT_EQ(toast(), c.toast);
        EXPECT_EQ(test::read_file(vault_path()), before);
        EXPECT_EQ(test::read_file(dir / "tokencache.enc"), "cache");
        EXPECT_TRUE(session_->unsaved());  // nothing was saved either
        EXPECT_FALSE(fs::exists(dir / "missing"));
        EXPECT_FALSE(fs::exists(dir / "a"));
    }
    EXPECT_FALSE(fs::exists(core::config_path()));
}

TEST_F(FileMenu, ADestinationThatLeadsToTheVaultOnlyOnceItsDirectoryExistsIsRefusedBeforeTheWrite) {
    if (!test::kSymlinks) GTEST_SKIP() << test::kNoSymlinks;
    edit();
    // The chosen directory does not exist at the first check; while the edits are saved, a link
    // to the data directory appears in its place.
    const fs::path later = root_ / "later";
    fsutil::testing::set_fault(fsutil::testing::Step::DirFsync, EIO, 0, [&](const fs::path&) {
        std::error_code ec;
        fs::create_directory_symlink(vault_path().parent_path(), later, ec);
    });
    picker_->answer = later / "local_vault.enc";
    menu("Backup Vault...");
    fsutil::testing::clear_faults();
    ASSERT_TRUE(fs::is_symlink(later));
    EXPECT_EQ(toast(), kBackupRefused);
    // The save went through; the file is the vault, not its backup form.
    EXPECT_FALSE(session_->unsaved());
    EXPECT_TRUE(json::parse(test::read_file(vault_path()))->contains("unsynced_changes"));
    EXPECT_EQ(folders_in(vault_path()), session_->vault.root.subfolders.size());
}

TEST_F(FileMenu, BackupAsksForAnEncryptedVaultFileAndCancelDoesNothing) {
    menu("Backup Vault...");
    ASSERT_EQ(picker_->requests.size(), 1U);
    const jobs::PickRequest& r = picker_->requests[0];
    EXPECT_EQ(r.mode, jobs::PickRequest::Mode::Save);
    EXPECT_EQ(r.filter.name, "Encrypted Vault");
    EXPECT_EQ(r.filter.extensions, std::vector<std::string>{"enc"});
    EXPECT_EQ(r.proposed_name, "Tarnwick_backup.enc");
    EXPECT_FALSE(session_->toast.has_value());
    frame();
    EXPECT_FALSE(gui_.shows("Lock Vault"));  // the menu closed
}

TEST_F(FileMenu, BackupOntoTheVaultFileIsRefusedAndWritesNothing) {
    edit();
    const std::string before = test::read_file(vault_path());
    std::vector<fs::path> chosen_paths{vault_path()};
    // Without links only the file's own path is tried (test::kNoSymlinks says why).
    if (test::kSymlinks) {
        fs::create_symlink(vault_path(), root_ / "link.enc");
        chosen_paths.push_back(root_ / "link.enc");
    }
    for (const fs::path& chosen : chosen_paths) {
        SCOPED_TRACE(chosen.string());
        session_->toast.reset();
        picker_->answer = chosen;
        menu("Backup Vault...");
        EXPECT_EQ(toast(), "Backup refused: choose a different destination than the active vault file.");
        EXPECT_EQ(test::read_file(vault_path()), before);
        EXPECT_TRUE(session_->unsaved());
    }
}

TEST_F(FileMenu, BackupSavesEditsFirstAndWritesAPrivateFileWithoutLocalMembers) {
    edit();
    const fs::path chosen = root_ / "new_dir" / "Tarnwick_backup.enc";
    picker_->answer = chosen;
    menu("Backup Vault...");
    EXPECT_EQ(toast(), "Encrypted vault backup saved.");
    EXPECT_FALSE(session_->unsaved());
    EXPECT_EQ(folders_in(vault_path()), folders_in(chosen));
    EXPECT_EQ(folders_in(chosen), session_->vault.root.subfolders.size());
    EXPECT_TRUE(test::has_mode(chosen, 0600));
    EXPECT_TRUE(test::has_mode(chosen.parent_path(), 0700));

    const std::string text = test::read_file(chosen);
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE(parsed->contains("etag"));
    EXPECT_FALSE(parsed->contains("unsynced_changes"));
    EXPECT_TRUE(json::parse(test::read_file(vault_path()))->contains("unsynced_changes"));
    EXPECT_TRUE(
        storage::parse_vault_envelope(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()))
            .has_value());
}

TEST_F(FileMenu, BackupWithDriveKeepsTheUnsavedMarkAndReadOnlyNeverSaves) {
    edit();
    const std::uint64_t mark = session_->saved_updated_at;
    session_->drive_client = test::stand_in_drive_client();
    picker_->answer = root_ / "with_drive.enc";
    menu("Backup Vault...");
    EXPECT_EQ(toast(), "Encrypted vault backup saved.");
    EXPECT_EQ(session_->saved_updated_at, mark);
    EXPECT_EQ(folders_in(root_ / "with_drive.enc"), session_->vault.root.subfolders.size());

    session_->drive_client.reset();
    edit();
    session_->read_only = true;
    const std::string before = test::read_file(vault_path());
    picker_->answer = root_ / "read_only.enc";
    menu("Backup Vault...");
    EXPECT_EQ(toast(), "Encrypted vault backup saved.");
    EXPECT_EQ(test::read_file(vault_path()), before);
    EXPECT_TRUE(session_->unsaved());
    EXPECT_EQ(folders_in(root_ / "read_only.enc"), folders_in(vault_path()));
}

// The backup runs as a job: the menu keeps drawing with "Backup Vault..." disabled until the toast,
// which a lock meanwhile drops together with the job.
TEST_F(FileMenu, WhileABackupRunsItsItemWaitsAndALockDropsItsToast) {
    auto job = std::make_shared<jobs::BackupJob>();
    job->channel = std::make_shared<jobs::Channel<std::string>>();  // a worker that never answers
    job->session_generation = state::SESSION_GENERATION.load();
    session_->backup_job = job;
    gui_.click("File", body());
    gui_.frames(2, body());
    ASSERT_TRUE(gui_.find("Backup Vault...").has_value());
    EXPECT_FALSE(gui_.find("Backup Vault...")->enabled);
    job->channel->send(std::string(jobs::kBackupSaved));
    job->channel->close();
    frame();
    EXPECT_EQ(session_->backup_job, nullptr);
    EXPECT_EQ(toast(), jobs::kBackupSaved);

    // A lock between the answer and the job's turn at the screen state: the lock's save writes the
    // edits, the job writes no backup of a session that is gone, and nothing posts its toast.
    edit();
    const hardening::SharedKey key = session_->key;
    const fs::path chosen = root_ / "after_lock.enc";
    {
        std::lock_guard lock(app_->state->mutex);
        const std::size_t folders = session_->vault.root.subfolders.size();
        job = jobs::start_backup(app_->state, chosen);
        lock_while_holding_state(*session_);
        session_ = nullptr;
        auto bytes = storage::read_vault_file(vault_path());
        ASSERT_TRUE(bytes.has_value());
        auto opened = storage::open_vault_envelope(bytes->span(), *key);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->vault.root.subfolders.size(), folders);
    }
    std::optional<std::string> arrived;
    EXPECT_EQ(test::poll_until_ended<std::string>(*job, arrived), jobs::Polled::Dropped);
    EXPECT_FALSE(fs::exists(chosen));
}

TEST_F(FileMenu, BackupFailuresEachEndInTheirToast) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        fs::path chosen;
        std::string toast;
    };
    const Case cases[] = {
        {"save fails",
         [&] {
             edit();
             fsutil::testing::set_fault(fsutil::testing::Step::Rename, EIO);
         },
         root_ / "a.enc", "Backup failed (could not flush latest edits): I/O error"},
        {"vault file missing",
         [&] {
             session_->saved_updated_at = session_->vault.updated_at;
             fs::remove(vault_path());
         },
         root_ / "b.enc", "Backup failed: No such file or directory (os error 2)"},
        {"destination is a directory",
         [&] {
             ASSERT_TRUE(storage::save_vault_envelope(session_->vault, *session_->key).has_value());
             fs::create_directories(root_ / "c.enc");
         },
         root_ / "c.enc", "Backup failed: destination is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_->toast.reset();
        c.arrange();
        picker_->answer = c.chosen;
        menu("Backup Vault...");
        fsutil::testing::clear_faults();
        EXPECT_EQ(toast(), c.toast);
        EXPECT_FALSE(fs::is_regular_file(c.chosen));
    }
}

TEST_F(FileMenu, SettingsTakesOneSnapshotPerOpening) {
    app_->config.clipboard_timeout_secs = 42;
    menu("Settings");
    EXPECT_TRUE(std::holds_alternative<modal::Settings>(session_->modal));
    ASSERT_TRUE(app_->settings_snapshot.has_value());
    EXPECT_EQ(app_->settings_snapshot->config.clipboard_timeout_secs, 42U);
    EXPECT_EQ(app_->settings_open_count, 1U);

    // Pressed again while Settings is open (drawn on their own: the header is disabled then):
    // neither a second snapshot nor a second count.
    core::AppConfig live = app_->config;
    live.clipboard_timeout_secs = 7;
    std::uint32_t open_count = app_->settings_open_count;
    std::optional<state::AppState> next;
    FileMenuTarget target{*session_, next, live, app_->settings_snapshot, open_count};
    const auto draw = [&] {
        ImGui::Begin("File items");
        EXPECT_FALSE(apply_file_menu(target, draw_file_menu(FileMenuView{session_->read_only})));
        ImGui::End();
    };
    gui_.frame(draw);
    gui_.click("Settings", draw);
    EXPECT_TRUE(std::holds_alternative<modal::Settings>(session_->modal));
    EXPECT_EQ(app_->settings_snapshot->config.clipboard_timeout_secs, 42U);
    EXPECT_EQ(open_count, 1U);
}

TEST_F(FileMenu, LockVaultSavesWipesAndLeavesTheVaultScreen) {
    edit();
    app_->search_text.assign("needle", 6);
    menu("Lock Vault");
    EXPECT_NE(screen(), state::kUnlockedIndex);
    EXPECT_TRUE(app_->search_text.empty());
    EXPECT_FALSE(app_->selected_entry_id.has_value());
}

TEST_F(FileMenu, LockVaultKeepsTheVaultOpenWhenTheSaveFails) {
    edit();
    fsutil::testing::set_fault(fsutil::testing::Step::Rename, EIO);
    menu("Lock Vault");
    EXPECT_EQ(screen(), state::kUnlockedIndex);
    EXPECT_EQ(toast(),
              "Could not lock: failed to save vault (I/O error). Use Quit -> Discard Changes to exit without saving.");
    EXPECT_TRUE(session_->unsaved());
}

TEST_F(FileMenu, LockVaultOnReadOnlyMediaLocksWithoutSaving) {
    edit();
    session_->read_only = true;
    const std::string before = test::read_file(vault_path());
    menu("Lock Vault");
    EXPECT_NE(screen(), state::kUnlockedIndex);
    EXPECT_EQ(test::read_file(vault_path()), before);
}

TEST_F(FileMenu, QuitClosesOrOpensTheUnsavedPrompt) {
    menu("Quit");
    EXPECT_TRUE(gui::close_requested());

    gui::testing::reset();
    edit();
    menu("Quit");
    EXPECT_FALSE(gui::close_requested());
    EXPECT_TRUE(session_->exit_prompt);
    frame();
    EXPECT_TRUE(gui_.shows("Save & Exit"));
}

TEST_F(FileMenu, ImportIsOfferedExceptOnReadOnlyMedia) {
    gui_.click("File", body());
    const auto import = gui_.find("Import");
    ASSERT_TRUE(import.has_value());
    EXPECT_TRUE(import->enabled);
    EXPECT_TRUE(gui_.find("Backup Vault...")->enabled);

    session_->read_only = true;
    frame();
    EXPECT_TRUE(gui_.shows("Lock Vault"));
    EXPECT_FALSE(gui_.shows("Import"));
}

// A dialog that stays open: frames go on, the reveal ends after its 10 s and the idle lock comes on
// time; the lock takes the dialog down and its late answer writes nothing.
TEST_F(FileMenu, AnOpenDialogLeavesTheCountdownsRunningAndALockAbandonsIt) {
    using namespace std::chrono_literals;
    picker_->hold = true;
    picker_->answer = root_ / "late_backup.enc";
    app_->revealed_password = RevealedPassword{secret_string("entry"), state::now()};
    menu("Backup Vault...");
    ASSERT_TRUE(picker_->wait_until_asked());

    state::testing::advance_clock(10s);
    frame();
    EXPECT_EQ(screen(), state::kUnlockedIndex);
    EXPECT_FALSE(app_->revealed_password.has_value());

    state::testing::advance_clock(std::chrono::seconds(app_->config.inactivity_timeout_secs));
    frame();
    frame();
    EXPECT_NE(screen(), state::kUnlockedIndex);
    EXPECT_TRUE(picker_->wait_until_abandoned());
    picker_->release();
    frame();
    EXPECT_FALSE(fs::exists(root_ / "late_backup.enc"));
}

TEST_F(FileMenu, NoWayOfAskingSaysSoForEveryFileItem) {
    picker_->unavailable = true;
    struct Case {
        const char* item;
        std::vector<std::string_view> path;
    };
    const Case cases[] = {
        {"Backup Vault...", {"File", "Backup Vault..."}},
        {"CSV...", {"File", "Import", "", "CSV..."}},
        {"Password Safe (.psafe3)...", {"File", "Import", "", "Password Safe (.psafe3)..."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        session_->toast.reset();
        for (std::string_view step : c.path) {
            if (step.empty()) {
                gui_.frame(body());  // a submenu opens on hover
            } else {
                gui_.click(step, body());
            }
        }
        EXPECT_EQ(toast(), kNoFileDialog);
        EXPECT_TRUE(std::holds_alternative<modal::None>(session_->modal));
        EXPECT_FALSE(session_->file_pick.has_value());
    }
}

}  // namespace
}  // namespace tarnwick::views::vault
