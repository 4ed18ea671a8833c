/*
 * Checks what a failed unlock costs: how it is counted and logged, and what happens to the files
 * once the fifth one is reached. Many scenarios lay out a data directory, type passphrases through
 * try_unlock, then compare the answers, the process-wide count, the audit lines and a snapshot of
 * the directory. The same limit ends in a wipe for an installed vault and in a lockout for a
 * portable one, so the place of the vault decides which outcome a scenario expects. Other
 * scenarios check failures that must not count: repeated guesses, a damaged vault with an intact
 * copy, a payload too short to open, and verify_passphrase.
 */
#include "core/attempts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "core/config.h"
#include "drive/paths.h"
#include "drive/token_cache.h"
#include "drive/wipe.h"
#include "storage/base_snapshot.h"
#include "storage/open.h"
#include "storage/pre_upgrade_key.h"
#include "support/local_env.h"
#include "support/vault_files.h"

namespace tarnwick::core {
namespace {

namespace fs = std::filesystem;
using test::AuditLine;
using test::kPassphrase;
using test::kWrongPassphrase;
using test::warn_attempt;

const AuditLine kSelfDestruct{"SECURITY_AUDIT", "SELF-DESTRUCT TRIGGERED - 5/5 failed decryption attempts reached",
                              true};
const AuditLine kWipeExecuted{"SECURITY_AUDIT", "DATA WIPE EXECUTED - local vault and token cache files removed", true};
const AuditLine kLockout{
    "SECURITY_AUDIT", "LOCKOUT TRIGGERED - 5/5 failed decryption attempts in Portable Mode; USB vault preserved", true};

// Every scenario runs in a child process of its own: the counter is process-wide and, once at
// the limit, never comes down in a portable run.
class Attempts : public test::LocalEnvTest {
  protected:
    // The threadsafe style starts the test binary again for the child and reruns the test body up
    // to its EXPECT_EXIT, instead of continuing from a bare fork. Set-up written before an
    // EXPECT_EXIT therefore runs in the child too, and the child's count owes nothing to earlier
    // tests.
    void SetUp() override {
        LocalEnvTest::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }

    // The unlock screen's way in: read local_vault.enc, then unlock; the error's user text or "ok".
    std::string try_unlock(std::string_view passphrase) {
        // The file is read afresh on each call, so a vault wiped or replaced between two guesses
        // is noticed. A read error comes back as text no scenario expects, which makes the
        // comparison fail with the cause in view.
        auto bytes = storage::read_vault_file(drive::local_vault_path());
        if (!bytes.has_value()) return "unreadable: " + fsutil::to_string(bytes.error());
        auto r = storage::unlock_vault(test::as_bytes(passphrase), bytes->span());
        return r.has_value() ? "ok" : r.error().fmt();
    }
};

// The text shown for a failure below the limit, where n is the count including that failure: the
// third new wrong passphrase gives "Cryptographic error: MasterDecryptionFailed(3)". The fifth has
// a text of its own, kSelfDestructText, so loops over mdf stop at 4.
std::string mdf(int n) { return "Cryptographic error: MasterDecryptionFailed(" + std::to_string(n) + ")"; }
const std::string kSelfDestructText = "Cryptographic error: SelfDestructTriggered(5)";

// Folds the three outcomes of verify_passphrase into one string, so that a table can hold "true",
// "false" or an error side by side. Errors go through debug_string, hence the bare
// "DecryptionFailed" without the prefix that try_unlock shows.
std::string verdict(const Result<bool, CryptoError>& r) {
    if (!r.has_value()) return debug_string(r.error());
    return *r ? "true" : "false";
}

// Three failures, a success, then four more failures. Seven wrong guesses in all would pass the
// limit of five, so the second run can reach mdf(4) just because the success between them took the
// count back to 0.
TEST_F(Attempts, WrongPassphrasesCountUpAndARightOneResetsTheCount) {
    const auto scenario = [&] {
        const fs::path dir = user_data_path();
        test::populate_data_dir(dir, test::make_envelope());
        const test::DirSnapshot before = test::snapshot(dir);

        // Each n gives a different passphrase. Typing one and the same three times would be
        // answered with mdf(1) each time.
        for (int n = 1; n <= 3; ++n) CHILD_CHECK_EQ(try_unlock(test::wrong_passphrase(n)), mdf(n));
        CHILD_CHECK_EQ(try_unlock(kPassphrase), std::string("ok"));
        CHILD_CHECK_EQ(failed_decryptions(), 0u);
        // The right passphrase forgot the failed ones too: the first guess counts again.
        for (int n = 1; n <= 4; ++n) CHILD_CHECK_EQ(try_unlock(test::wrong_passphrase(n)), mdf(n));
        CHILD_CHECK_EQ(failed_decryptions(), 4u);

        // Seven lines for eight unlocks: the successful one leaves no line, and the numbering
        // starts again at 1 after it.
        const std::vector<AuditLine> expected = {warn_attempt(1), warn_attempt(2), warn_attempt(3), warn_attempt(1),
                                                 warn_attempt(2), warn_attempt(3), warn_attempt(4)};
        CHILD_CHECK_EQ(test::audit_lines_in(dir), expected);
        // The log is the one file allowed to differ, so it is taken out before comparing. Anything
        // else the unlocks created, changed or removed shows up as a difference.
        test::DirSnapshot after = test::snapshot(dir);
        after.erase(std::string(drive::kAuditLogFile));
        CHILD_CHECK_EQ(after, before);
        // gtest treats a death test whose statement returns as failed, so the scenario has to end
        // by leaving the process. The parent then looks for exit code 0.
        exit_child(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// A guess typed again (a slip of Enter, a retry of the same misremembering) tells nothing new:
// it answers the count as it stands, neither counted nor logged, until a right unlock forgets it.
TEST_F(Attempts, TheSameWrongPassphraseCountsOncePerRun) {
    // typed and shown run in step, one answer for each passphrase, while logged is shorter
    // whenever a repeat went unlogged.
    struct Case {
        const char* name;
        std::vector<std::string> typed;  // "" for the right passphrase
        std::vector<std::string> shown;  // mdf(n), or "ok"
        std::vector<int> logged;         // the attempt numbers of the audit lines, in order
    };
    const std::string a = test::wrong_passphrase(1);
    const std::string b = test::wrong_passphrase(2);
    // The same letters composed and decomposed: counted apart, as the bytes typed differ.
    const std::string composed = "caf\xC3\xA9 wrong";
    const std::string decomposed = "cafe\xCC\x81 wrong";
    // The "alternating two" row shows that all earlier guesses are remembered, not just the last:
    // a counts 1, b counts 2, and a typed again answers 2, the present count, rather than the 1 it
    // got at first. In the row with a right unlock, a is counted a second time, since the success
    // cleared both the count and the remembered guesses.
    const Case cases[] = {
        {"five times the same", {a, a, a, a, a}, {mdf(1), mdf(1), mdf(1), mdf(1), mdf(1)}, {1}},
        {"alternating two", {a, b, a, b, a, b}, {mdf(1), mdf(2), mdf(2), mdf(2), mdf(2), mdf(2)}, {1, 2}},
        {"a new one after repeats", {a, a, b}, {mdf(1), mdf(1), mdf(2)}, {1, 2}},
        {"a right unlock forgets them", {a, b, "", a, a}, {mdf(1), mdf(2), "ok", mdf(1), mdf(1)}, {1, 2, 1}},
        {"differing only in case", {"Wrong", "wrong"}, {mdf(1), mdf(2)}, {1, 2}},
        {"differing in a trailing space", {"wrong", "wrong "}, {mdf(1), mdf(2)}, {1, 2}},
        {"two spellings of one text", {composed, decomposed}, {mdf(1), mdf(2)}, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One child for each row, so every row starts with a count of 0 and no remembered guesses.
        // Sharing a process would let the a of one row pass as a repeat in the next.
        const auto scenario = [&] {
            const fs::path dir = user_data_path();
            test::populate_data_dir(dir, test::make_envelope());
            for (std::size_t i = 0; i < c.typed.size(); ++i)
                CHILD_CHECK_EQ(try_unlock(c.typed[i].empty() ? std::string(kPassphrase) : c.typed[i]), c.shown[i]);
            std::vector<AuditLine> expected;
            for (int n : c.logged) expected.push_back(warn_attempt(n));
            CHILD_CHECK_EQ(test::audit_lines_in(dir), expected);
            exit_child(0);
        };
        EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
    }

    // Eight threads failing at once with one new passphrase count it once.
    const auto together = [&] {
        // No vault is needed here because the failures are recorded directly. The override gives
        // the audit log a directory to go to.
        const fs::path stick = root_ / "stick";
        fs::create_directories(stick);
        drive::set_data_dir_override(stick);
        std::vector<std::thread> threads;
        // The answers are dropped; the count and the single audit line checked after the joins
        // show whether two threads both took the passphrase for a new one.
        for (int i = 0; i < 8; ++i) threads.emplace_back([&a] { (void)record_failed_decryption(test::as_bytes(a)); });
        for (std::thread& t : threads) t.join();
        CHILD_CHECK_EQ(failed_decryptions(), 1u);
        CHILD_CHECK_EQ(test::audit_lines_in(stick), std::vector<AuditLine>{warn_attempt(1)});
        // Without a passphrase to recognise, every failure counts.
        CHILD_CHECK_EQ(record_failed_decryption(), CryptoError::master_decryption_failed(2));
        CHILD_CHECK_EQ(record_failed_decryption(), CryptoError::master_decryption_failed(3));
        exit_child(0);
    };
    EXPECT_EXIT(together(), ::testing::ExitedWithCode(0), "");
}

// The installed case: the fifth new wrong passphrase deletes the vault and token cache files,
// while the log, the settings and a foreign file stay. The directory is given something of each
// kind first, so that both deleting too little and deleting too much are caught.
TEST_F(Attempts, FifthFailureWipesAnInstalledVaultButKeepsLogAndSettings) {
    const auto scenario = [&] {
        const fs::path dir = user_data_path();
        test::populate_data_dir(dir, test::make_envelope());
        // A line from before the run, which must still head the log at the end: the wipe's own
        // lines are added to the log and do not replace it.
        test::put_file(dir / drive::kAuditLogFile, "[1] [INFO] earlier line\n");
        test::put_file(dir / "notes.txt", "not ours");
        CHILD_CHECK(save_config(AppConfig{}).has_value());
        const std::string settings = test::read_file(config_path());
        // Just the presence of a retained key matters here, for the check at the end that the wipe
        // also clears what is held in memory.
        storage::set_pre_upgrade_key(storage::KdfParams::legacy(),
                                     hardening::locked_key_from_bytes(hardening::KeyBytes{}));
        // Taken after the set-up and compared with generation + 1 below, so exactly one change of
        // the token cache is accepted: neither none nor two.
        const std::uint64_t generation = drive::token_cache_generation();

        for (int n = 1; n <= 4; ++n) CHILD_CHECK_EQ(try_unlock(test::wrong_passphrase(n)), mdf(n));
        CHILD_CHECK_EQ(try_unlock(test::wrong_passphrase(5)), kSelfDestructText);

        // The list is compared as a whole, so a vault file left behind fails the test just as a
        // lost note would. The settings are not in this list and are read back on their own.
        const std::vector<std::string> left = {"notes.txt", std::string(drive::kAuditLogFile)};
        CHILD_CHECK_EQ(test::names_in(dir), left);
        CHILD_CHECK_EQ(test::read_file(config_path()), settings);
        // The order matters: the fifth attempt is logged as an attempt first, then the trigger,
        // and the wipe is reported last, once it has been carried out.
        const std::vector<AuditLine> expected = {{"INFO", "earlier line", false},
                                                 warn_attempt(1),
                                                 warn_attempt(2),
                                                 warn_attempt(3),
                                                 warn_attempt(4),
                                                 warn_attempt(5),
                                                 kSelfDestruct,
                                                 kWipeExecuted};
        CHILD_CHECK_EQ(test::audit_lines_in(dir), expected);
        // The successful wipe starts the count afresh; the token cache was deleted through
        // the Drive module and the retained key forgotten.
        CHILD_CHECK_EQ(failed_decryptions(), 0u);
        CHILD_CHECK_EQ(drive::token_cache_generation(), generation + 1);
        CHILD_CHECK(!storage::has_pre_upgrade_key());
        exit_child(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// The portable case: the same five guesses and the same error text, but nothing is deleted and the
// limit stays in force for the rest of the process.
TEST_F(Attempts, FifthFailureLocksOutAPortableVaultAndKeepsEveryFile) {
    const auto scenario = [&] {
        // The vault beside the executable makes this run portable.
        const fs::path stick = root_ / "stick";
        test::populate_data_dir(stick, test::make_envelope());
        // A settings file on the stick as well, so the snapshot comparison covers more than the
        // vault's own files.
        test::put_file(stick / drive::kConfigFile, "{}");
        drive::testing::set_executable_path(stick / "tarnwick");
        // Confirms the set-up before any guess is made. Were this run taken for an installed one,
        // the fifth failure would wipe a directory instead of locking it, and the later checks
        // would fail for a misleading reason.
        CHILD_CHECK(drive::is_portable_mode());
        CHILD_CHECK_EQ(drive::data_dir().string(), stick.string());
        const test::DirSnapshot before = test::snapshot(stick);

        for (int n = 1; n <= 4; ++n) CHILD_CHECK_EQ(try_unlock(test::wrong_passphrase(n)), mdf(n));
        CHILD_CHECK_EQ(try_unlock(test::wrong_passphrase(5)), kSelfDestructText);
        // The attempts are logged as in an installed run, but a lockout line takes the place of
        // the trigger and wipe lines.
        const std::vector<AuditLine> expected = {warn_attempt(1), warn_attempt(2), warn_attempt(3),
                                                 warn_attempt(4), warn_attempt(5), kLockout};
        CHILD_CHECK_EQ(test::audit_lines_in(stick), expected);

        // Refused without trying and without logging, even with the right passphrase.
        const std::string log = test::read_file(stick / drive::kAuditLogFile);
        CHILD_CHECK_EQ(try_unlock(kPassphrase), kSelfDestructText);
        // Recording a failure directly is refused too, so the limit does not depend on going
        // through unlock_vault.
        CHILD_CHECK_EQ(record_failed_decryption(), CryptoError::self_destruct_triggered(5));
        CHILD_CHECK_EQ(test::read_file(stick / drive::kAuditLogFile), log);
        // Still 5 after two more calls: a refusal does not push the count beyond the limit.
        CHILD_CHECK_EQ(failed_decryptions(), 5u);

        test::DirSnapshot after = test::snapshot(stick);
        after.erase(std::string(drive::kAuditLogFile));
        CHILD_CHECK_EQ(after, before);
        exit_child(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// One flipped bit in the payload: the file no longer opens under any key.
std::string damaged_envelope(const test::EnvelopeParts& parts = {}) {
    storage::EncryptedFileFormat env = test::envelope_of(parts);
    auto blob = storage::decode_payload_b64(env.payload_b64);
    // EXPECT_TRUE records a failure and carries on, so the test below is what keeps an empty
    // result from being dereferenced.
    EXPECT_TRUE(blob.has_value());
    if (blob.has_value()) {
        (*blob)[blob->size() / 2] ^= 0x01;
        env.payload_b64 = test::b64(*blob);
    }
    return test::envelope_text(env);
}

// The same envelope with one header field changed after sealing: it parses and derives, but the
// key it gives is not the one the payload was sealed under.
std::string header_changed(void (*edit)(storage::EncryptedFileFormat&)) {
    // edit is a plain function pointer, so a lambda passed here must not capture anything.
    storage::EncryptedFileFormat env = test::envelope_of({});
    edit(env);
    return test::envelope_text(env);
}

// When the vault does not open, a passphrase that opens one of the copies beside it is known to be
// right: the error then names that copy and nothing is counted. If no copy opens, a right
// passphrase cannot be told from a wrong one and counts like any other.
TEST_F(Attempts, RightPassphraseOnADamagedVaultWithAnIntactCopyCountsNothing) {
    // The name of the copy follows this text directly, for example "...with this passphrase:
    // local_vault.enc.conflict-1700000000-1".
    const std::string damaged_text = "Format error: Vault file is damaged; a backup copy opens with this passphrase: ";
    using P = test::EnvelopeParts;
    const P legacy = P().with_format(std::nullopt);
    const std::string intact = test::make_envelope();
    const std::string conflict = "local_vault.enc.conflict-1700000000-1";
    const std::string salt_changed =
        header_changed([](storage::EncryptedFileFormat& e) { e.salt = "b3RoZXJzYWx0b3RoZXI"; });
    const std::string kdf_changed = header_changed([](storage::EncryptedFileFormat& e) {
        e.kdf = storage::KdfParams{"argon2id", 19456, 3, 1};
    });
    // The modification time is set by hand through age, so which copy is newest does not depend on
    // how fast the files were written.
    struct Copy {
        std::string name;
        std::string content;  // "snapshot": a base snapshot sealed under the right key
        int age = 0;          // seconds before now its modification time is set to
    };
    struct Case {
        const char* name;
        std::string local;  // the damaged local_vault.enc
        std::vector<Copy> copies;
        std::string opens;  // the copy named, empty when the right passphrase still counts
    };
    const std::string bak(drive::kLegacyBackupFile);
    const std::string damaged = damaged_envelope();
    // With two intact copies, 60 and 10 seconds old, the 10-second one is named; if that one is
    // damaged, the search goes on to the older. Copies under another salt or other parameters
    // still open, so a key is derived from each copy's own header. The base snapshot differs: it
    // is sealed with a ready key, and once the vault's salt has changed, the same snapshot no
    // longer helps and the guess counts.
    const Case cases[] = {
        {"older save kept as .bak", damaged, {{bak, intact}}, bak},
        {"conflict backup", damaged, {{conflict, intact}}, conflict},
        {"copy kept aside by a passphrase change",
         damaged,
         {{std::string(drive::kPrechangeFile), intact}},
         std::string(drive::kPrechangeFile)},
        {"pending remote",
         damaged,
         {{std::string(drive::kPendingRemoteFile), intact}},
         std::string(drive::kPendingRemoteFile)},
        {"base snapshot",
         damaged,
         {{std::string(drive::kBaseSnapshotFile), "snapshot"}},
         std::string(drive::kBaseSnapshotFile)},
        {"format 3 with its pre-upgrade copy",
         damaged_envelope(legacy),
         {{std::string(drive::kPremigrateFile), test::make_envelope(legacy)}},
         std::string(drive::kPremigrateFile)},
        {"copy under another salt",
         damaged,
         {{bak, test::make_envelope(P().with_salt("QUFBQUFBQUFBQUFBQUFBQQ"))}},
         bak},
        {"copy under other parameters",
         damaged,
         {{bak, test::make_envelope(P().with_kdf(storage::KdfParams{"argon2id", 19456, 3, 1}))}},
         bak},
        {"salt of the vault changed", salt_changed, {{bak, intact}}, bak},
        {"parameters of the vault changed", kdf_changed, {{bak, intact}}, bak},
        {"salt changed, only the snapshot kept",
         salt_changed,
         {{std::string(drive::kBaseSnapshotFile), "snapshot"}},
         ""},
        {"newest of two copies named", damaged, {{bak, intact, 60}, {conflict, intact, 10}}, conflict},
        {"a damaged copy passed over for an older intact one",
         damaged,
         {{bak, intact, 60}, {conflict, damaged, 10}},
         bak},
        {"the copy damaged too", damaged, {{bak, damaged}}, ""},
        {"a copy of another passphrase", damaged, {{bak, test::make_envelope(P().with_passphrase("other"))}}, ""},
        {"no copy", damaged, {}, ""},
        {"salt changed, no copy", salt_changed, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scenario = [&] {
            const fs::path dir = user_data_path();
            test::populate_data_dir(dir, c.local);
            for (const Copy& copy : c.copies) {
                // The snapshot is written by the storage module, which picks the file itself.
                // copy.name has to match that file, because setting the time of a missing file
                // throws.
                if (copy.content == "snapshot") {
                    const hardening::SharedKey key = test::master_key_for();
                    CHILD_CHECK(storage::write_base_snapshot(test::sample_vault(), *key).has_value());
                } else {
                    test::put_file(dir / copy.name, copy.content);
                }
                // Done after the content is in place, since writing the file would set its time to
                // now again.
                fs::last_write_time(dir / copy.name, fs::file_time_type::clock::now() - std::chrono::seconds(copy.age));
            }
            const test::DirSnapshot before = test::snapshot(dir);
            // This branch ends the child itself, so the checks further down apply just to the rows
            // where a copy opens.
            if (c.opens.empty()) {
                CHILD_CHECK_EQ(try_unlock(kPassphrase), mdf(1));
                // The same passphrase again is the same guess; another wrong one is a new one.
                CHILD_CHECK_EQ(try_unlock(kPassphrase), mdf(1));
                CHILD_CHECK_EQ(try_unlock(kWrongPassphrase), mdf(2));
                exit_child(0);
            }
            // As many times as the limit: a right passphrase on a damaged file is never a guess.
            for (int i = 0; i < 5; ++i) CHILD_CHECK_EQ(try_unlock(kPassphrase), damaged_text + c.opens);
            CHILD_CHECK_EQ(failed_decryptions(), 0u);
            // The log is not taken out of this comparison, so an audit line would fail it. It has
            // to come before the wrong passphrases below, which do write to the log.
            CHILD_CHECK_EQ(test::snapshot(dir), before);
            // A wrong passphrase opens no copy and counts as before, each new one once.
            CHILD_CHECK_EQ(try_unlock(kWrongPassphrase), mdf(1));
            CHILD_CHECK_EQ(try_unlock(kWrongPassphrase), mdf(1));
            CHILD_CHECK_EQ(try_unlock(test::wrong_passphrase(2)), mdf(2));
            exit_child(0);
        };
        EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
    }
}

// A payload too short to open is a fault of the file and says nothing about the passphrase, so
// even a wrong one is not counted. One passphrase typed six times would count once at most, which
// is why the count is compared with 0 and not just with the limit.
TEST_F(Attempts, TruncatedPayloadIsRefusedWithoutCounting) {
    const auto scenario = [&] {
        const fs::path dir = user_data_path();
        const std::vector<unsigned char> short_blob(39, 0x41);
        test::populate_data_dir(dir,
                                test::make_envelope(test::EnvelopeParts().with_payload_b64(test::b64(short_blob))));
        const test::DirSnapshot before = test::snapshot(dir);

        for (int i = 0; i < 6; ++i)
            CHILD_CHECK_EQ(try_unlock(kWrongPassphrase), std::string("Format error: Vault payload is too short"));
        CHILD_CHECK_EQ(failed_decryptions(), 0u);
        CHILD_CHECK_EQ(test::snapshot(dir), before);  // not even an audit line
        exit_child(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// Eight failures at once, without a passphrase to recognise, so each is a failure of its own.
// Whatever the order of the threads, four of them get the numbers 1 to 4, and the other four get
// the limit error: the one that reached 5 and the three refused after it.
TEST_F(Attempts, ConcurrentFailuresEachTakeTheirOwnCount) {
    const auto scenario = [&] {
        const fs::path stick = root_ / "stick";
        fs::create_directories(stick);
        drive::set_data_dir_override(stick);  // portable: the limit locks out, nothing is deleted

        constexpr int kThreads = 8;
        // Sized before the threads start, so each writes to its own element and nothing is
        // reallocated. The initial value fits neither group below, so a slot left unwritten would
        // upset the totals.
        std::vector<CryptoError> results(kThreads, CryptoError::decryption_failed());
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&results, i] { results[i] = record_failed_decryption(); });
        for (std::thread& t : threads) t.join();

        std::vector<std::uint32_t> below_limit;
        int at_limit = 0;
        for (const CryptoError& e : results) {
            if (e.kind == CryptoError::Kind::MasterDecryptionFailed) below_limit.push_back(e.value);
            if (e == CryptoError::self_destruct_triggered(5)) ++at_limit;
        }
        // Which thread got which number is up to the scheduler, so the numbers are compared in
        // sorted order. A number given out twice or skipped would still show.
        std::sort(below_limit.begin(), below_limit.end());
        CHILD_CHECK_EQ(below_limit, (std::vector<std::uint32_t>{1, 2, 3, 4}));
        CHILD_CHECK_EQ(at_limit, kThreads - 4);

        // Five attempts and one lockout make the six lines: the three calls that come after the
        // limit log nothing, and the lockout is announced once, however many threads find the
        // limit reached.
        const std::vector<AuditLine> lines = test::audit_lines_in(stick);
        CHILD_CHECK_EQ(std::count(lines.begin(), lines.end(), kLockout), 1);
        for (int n = 1; n <= 5; ++n) CHILD_CHECK_EQ(std::count(lines.begin(), lines.end(), warn_attempt(n)), 1);
        CHILD_CHECK_EQ(lines.size(), 6u);
        exit_child(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// A wipe that fails must not act as a reset, or each failed wipe would hand out five new guesses.
// The body returns a different number for each check, so the code in the failure message tells
// which step went wrong.
TEST_F(Attempts, FifthFailureOnReadOnlyMediaKeepsTheLimitInForce) {
    const fs::path dir = user_data_path();
    fs::create_directories(dir);
    const std::string vault = test::make_envelope();
    // The vault is written by the first callback because the second one runs with the directory
    // read-only.
    const int code = test::run_with_read_only_dir(
        root_, dir, [&] { test::populate_data_dir(dir, vault); },
        [&](test::ReadOnlyBy) {
            // The first guess is expected to answer mdf(1), so the count has to be 0 at this point
            // whatever ran before.
            reset_failed_decryptions();
            const test::DirSnapshot before = test::snapshot(dir);
            for (int n = 1; n <= 4; ++n)
                if (try_unlock(test::wrong_passphrase(n)) != mdf(n)) return 1;
            // The answer is the same as after a successful wipe; the difference shows in the
            // count, which stays at 5 here and goes back to 0 there.
            if (try_unlock(test::wrong_passphrase(5)) != kSelfDestructText) return 2;
            // The wipe could not finish, so the counter stays at the limit and nothing opens.
            if (failed_decryptions() != 5) return 3;
            if (try_unlock(kPassphrase) != kSelfDestructText) return 4;
            // Asking for the wipe again fails with its own text and leaves the count where it was.
            auto again = drive::wipe_local_data();
            if (again.has_value() || again.error() != drive::kWipeFailedText) return 5;
            if (failed_decryptions() != 5) return 6;
            // The log is part of this comparison, so the directory must hold no new audit line
            // either.
            if (test::snapshot(dir) != before) return 7;
            return 0;
        });
    // Has to come before the comparison with 0, which would report a machine unable to run the
    // test as a failure.
    if (code == test::kNoReadOnlyDir) GTEST_SKIP() << "no way to make a read-only directory here";
    EXPECT_EQ(code, 0);
}

// ---- verify_passphrase -------------------------------------------------------------------------

TEST_F(Attempts, VerifyPassphraseAnswersWithoutCounting) {
    // Checking a passphrase for confirmation is not a guess at the vault: six wrong answers, one
    // more than the limit, leave the count at 0 and no log behind. The first call runs before
    // there is a vault and answers "false", not an error.
    const auto scenario = [&] {
        const fs::path dir = user_data_path();
        CHILD_CHECK_EQ(verdict(verify_passphrase(kPassphrase)), std::string("false"));
        test::populate_data_dir(dir, test::make_envelope());
        CHILD_CHECK_EQ(verdict(verify_passphrase(kPassphrase)), std::string("true"));
        for (int i = 0; i < 6; ++i) CHILD_CHECK_EQ(verdict(verify_passphrase(kWrongPassphrase)), std::string("false"));
        CHILD_CHECK_EQ(failed_decryptions(), 0u);
        CHILD_CHECK(!fs::exists(dir / drive::kAuditLogFile));
        CHILD_CHECK_EQ(test::names_in(dir).size(), test::wiped_file_names().size());
        exit_child(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// Older vaults may be keyed from the normalised passphrase or from the bytes as typed, so both are
// tried before the answer is "false". A file that cannot be used gives an error instead, which
// keeps a bad file apart from a wrong passphrase.
TEST_F(Attempts, VerifyPassphraseTriesBothSpellingsOfOlderFormatsAndReportsBadFiles) {
    // The same text in two encodings: the accented letters are single code points in the first and
    // a base letter followed by a combining mark in the second. They look alike but differ in
    // bytes, and so would give different keys unless normalised.
    const std::string composed = "caf\xC3\xA9 au lait, s'il vous pla\xC3\xAEt";
    const std::string decomposed = "cafe\xCC\x81 au lait, s'il vous plai\xCC\x82t";
    struct Case {
        const char* name;
        std::string file;
        std::string passphrase;
        std::string expected;
    };
    using P = test::EnvelopeParts;
    storage::EncryptedFileFormat five;
    five.format_version = 5;
    five.salt = std::string(test::kSaltText);
    // The first row needs the typed text normalised to NFC before it opens. The second is keyed
    // from the decomposed bytes themselves, so normalising alone would miss it and the bytes as
    // typed must be tried too.
    const Case cases[] = {
        {"format 3 keyed from the NFC form, typed decomposed",
         test::make_envelope(P().with_format(std::nullopt).with_passphrase(composed)), decomposed, "true"},
        {"format 3 keyed from decomposed bytes, typed so",
         test::make_envelope(P().with_format(std::nullopt).with_passphrase(decomposed).keyed_from_typed_bytes()),
         decomposed, "true"},
        {"format 2, legacy parameters", test::make_envelope(P().with_format(std::nullopt).with_kdf(std::nullopt)),
         std::string(kPassphrase), "true"},
        {"format 4 keyed from the NFC form, typed decomposed", test::make_envelope(P().with_passphrase(composed)),
         decomposed, "true"},
        {"not an envelope", "garbage", std::string(kPassphrase), "DecryptionFailed"},
        {"format 5", test::envelope_text(five), std::string(kPassphrase), "UnsupportedFormatVersion(5)"},
        {"parameters out of bounds",
         test::make_envelope(P().with_kdf(storage::KdfParams{"argon2id", 1024, 2, 1}).with_payload_b64("AAAA")),
         std::string(kPassphrase), "KeyDerivationFailed"},
        {"salt text invalid", test::make_envelope(P().with_salt("ab_d").with_payload_b64("AAAA")),
         std::string(kPassphrase), "DecryptionFailed"},
        {"payload not base64", test::make_envelope(P().with_payload_b64("QQ")), std::string(kPassphrase),
         "DecryptionFailed"},
    };
    const fs::path dir = user_data_path();
    fs::create_directories(dir);
    // This test runs in the test process and not in a child, so the count is compared with its
    // value on entry instead of being taken for 0.
    const std::uint32_t count = failed_decryptions();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row overwrites the same vault file, so the answer has to come from the file as it
        // is now and not from an earlier read.
        test::put_file(dir / drive::kLocalVaultFile, c.file);
        EXPECT_EQ(verdict(verify_passphrase(c.passphrase)), c.expected);
    }
    EXPECT_EQ(failed_decryptions(), count);
    EXPECT_FALSE(fs::exists(dir / drive::kAuditLogFile));
}

}  // namespace
}  // namespace tarnwick::core
