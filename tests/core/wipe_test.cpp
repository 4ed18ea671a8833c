/*
 * Checks what a data wipe and the start-up sweep of temporary files delete, and above all what
 * they must leave. Each test fills the user data directory, makes one call and compares the
 * complete directory listing, so a file wrongly kept fails it just as one wrongly removed does.
 * The wipe is also checked for its effects outside those files: the audit entry, the token cache
 * generation, the pre-upgrade key and the failed-decryption counter. Expected lists are sorted
 * before comparison because the listings are matched element by element.
 */
#include "drive/wipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/attempts.h"
#include "core/config.h"
#include "drive/paths.h"
#include "drive/token_cache.h"
#include "storage/pre_upgrade_key.h"
#include "support/local_env.h"
#include "support/vault_files.h"

namespace tarnwick::drive {
namespace {

namespace fs = std::filesystem;

// Compared as a whole with the parsed audit log, so a change to the wording of the wipe's entry
// has to be repeated here.
const test::AuditLine kWipeExecuted{"SECURITY_AUDIT", "DATA WIPE EXECUTED - local vault and token cache files removed",
                                    true};

class Wipe : public test::LocalEnvTest {};

TEST_F(Wipe, RemovesTheVaultAndEveryCompanionAndNothingElse) {
    if (!test::kSymlinks) GTEST_SKIP() << test::kNoSymlinks;
    const fs::path dir = user_data_path();
    test::populate_data_dir(dir, "vault");
    // The vault file as a link: the link goes, what it points at stays.
    const fs::path outside = root_ / "outside.enc";
    test::put_file(outside, "not in the data directory");
    // create_symlink fails if the name already exists, so the populated vault file has to go
    // first.
    fs::remove(dir / kLocalVaultFile);
    fs::create_symlink(outside, dir / kLocalVaultFile);
    const std::vector<std::string> kept = {
        std::string(kAuditLogFile),
        std::string(kConfigFile),
        "local_vault.enc.conflic",        // one byte short of the prefix
        "local_vault.enc.conflict-\xFF",  // not UTF-8: never matched
        "notes.txt",
        "sub",  // only the data directory itself is searched
    };
    for (const std::string& name : kept)
        if (name != "sub") test::put_file(dir / name, "kept: " + name);
    // Replaces the "kept: " text the loop just wrote with one well-formed entry. The wipe must
    // append after it, which is why the content loop below skips this file.
    test::put_file(dir / kAuditLogFile, "[1] [INFO] before\n");
    fs::create_directories(dir / "sub");
    // Bears the vault's own name, so a recursive search would delete it and fail the test.
    test::put_file(dir / "sub" / kLocalVaultFile, "a vault somewhere else");
    // Sets a key beforehand; otherwise the final has_pre_upgrade_key check would pass even if the
    // wipe never cleared it.
    storage::set_pre_upgrade_key(storage::KdfParams::legacy(), hardening::locked_key_from_bytes(hardening::KeyBytes{}));
    const std::uint64_t generation = token_cache_generation();

    auto r = wipe_local_data();
    ASSERT_TRUE(r.has_value()) << r.error();

    std::vector<std::string> sorted_kept = kept;
    std::sort(sorted_kept.begin(), sorted_kept.end());
    EXPECT_EQ(test::names_in(dir), sorted_kept);
    for (const std::string& name : kept) {
        if (name == "sub" || name == kAuditLogFile) continue;
        EXPECT_EQ(test::read_file(dir / name), "kept: " + name) << name;
    }
    EXPECT_EQ(test::read_file(dir / "sub" / kLocalVaultFile), "a vault somewhere else");
    EXPECT_EQ(test::read_file(outside), "not in the data directory");
    EXPECT_EQ(test::audit_lines_in(dir), (std::vector<test::AuditLine>{{"INFO", "before", false}, kWipeExecuted}));
    // Exactly one step: a wipe that left the generation alone or advanced it twice would fail.
    EXPECT_EQ(token_cache_generation(), generation + 1);
    EXPECT_FALSE(storage::has_pre_upgrade_key());
}

TEST_F(Wipe, AtStartTheTemporariesOfGoneWritersGoAndEverythingElseStays) {
    const fs::path dir = user_data_path();
    test::populate_data_dir(dir, "vault");
    // Its leftovers carry small process ids that may or may not run here: only the ones below.
    for (const std::string& name : test::names_in(dir))
        if (name.starts_with('.')) fs::remove(dir / name);
    const fs::path config_dir = core::config_path().parent_path();
    fs::create_directories(config_dir);
    test::put_file(config_dir / kConfigFile, "{}");
    const std::vector<std::string> before = test::names_in(dir);
    // Temporary names are a dot, the target name, the writer's process id, a number and ".tmp", as
    // in ".notes.txt.4294967292.1.tmp". The test relies on no process having this id.
    const std::string gone = ".4294967292.1.tmp";
    const std::string running = "." + std::to_string(test::other_running_process_id()) + ".1.tmp";
    const std::vector<std::string> taken = {
        "." + std::string(kLocalVaultFile) + gone,
        "." + std::string(kPendingRemoteFile) + gone,
        "." + std::string(kConflictBackupPrefix) + "1700000000-1" + gone,
        "." + std::string(kEtagFile) + gone,
        "." + std::string(kLocalStateFile) + gone,
        "." + std::string(kBaseSnapshotFile) + gone,
        "." + std::string(kTokenCacheFile) + gone,
    };
    // Two separate reasons to stay: the first two have a writer that still runs, while the last
    // has a gone writer but a target name that is not one of the application's.
    const std::vector<std::string> spared = {
        "." + std::string(kLocalVaultFile) + running,
        "." + std::string(kTokenCacheFile) + running,
        ".notes.txt" + gone,
    };
    for (const std::string& name : taken) test::put_file(dir / name, "leftover");
    for (const std::string& name : spared) test::put_file(dir / name, "live");
    test::put_file(config_dir / ("." + std::string(kConfigFile) + gone), "leftover");
    test::put_file(config_dir / ("." + std::string(kConfigFile) + running), "live");

    remove_orphaned_temp_files();

    // The taken names are absent from this list, so a single one left behind makes the comparison
    // fail.
    std::vector<std::string> expected = before;
    expected.insert(expected.end(), spared.begin(), spared.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(test::names_in(dir), expected);
    EXPECT_EQ(test::names_in(config_dir),
              (std::vector<std::string>{"." + std::string(kConfigFile) + running, std::string(kConfigFile)}));
}

// Nothing is put in the data directory here, yet the wipe must still report success and write its
// audit entry.
TEST_F(Wipe, SucceedsWhenThereIsNothingToRemove) {
    auto r = wipe_local_data();
    EXPECT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(test::audit_lines_in(user_data_path()), std::vector<test::AuditLine>{kWipeExecuted});
}

TEST_F(Wipe, ReadOnlyLocationFailsAndLeavesTheCounterAlone) {
    const fs::path dir = user_data_path();
    fs::create_directories(dir);
    const int code = test::run_with_read_only_dir(
        root_, dir, [&] { test::populate_data_dir(dir, "vault"); },
        [&](test::ReadOnlyBy) {
            // Brings the count to a known 2. A non-zero value is needed, since a wrongful reset to
            // 0 could not be seen otherwise.
            core::reset_failed_decryptions();
            (void)core::record_failed_decryption();
            (void)core::record_failed_decryption();
            // Taken after the failures are recorded, so only changes made by the wipe itself can
            // show up as a difference.
            const test::DirSnapshot before = test::snapshot(dir);
            auto r = wipe_local_data();
            if (r.has_value()) return 1;
            if (r.error() != "Failed to remove local vault files (location may be read-only or locked)") return 2;
            if (core::failed_decryptions() != 2) return 3;
            if (test::snapshot(dir) != before) return 4;
            return 0;
        });
    // This has to come before the check for 0, so that a machine unable to set up the condition
    // skips rather than fails. Codes 1 to 4 tell which check in the body failed first.
    if (code == test::kNoReadOnlyDir) GTEST_SKIP() << "no way to make a read-only directory here";
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tarnwick::drive
