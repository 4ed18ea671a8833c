/*
 * Tests what the storage layer writes beside the local vault when a remote copy arrives: conflict
 * backups, the etag with its sidecar, the upload mark and the pending remote file. The fixture
 * supplies the directory, a master key and a fixed clock. Tests put an envelope on disk, call a
 * storage function and then read the directory back, since much of the outcome lives in files. The
 * two staging functions write the remote under the pending name.
 */
#include "storage/remote_copies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/paths.h"
#include "fsutil.h"
#include "storage/envelope.h"
#include "storage/open.h"
#include "storage/pre_upgrade_key.h"
#include "support/local_env.h"
#include "support/sealed_vaults.h"
#include "support/storage_fixture.h"
#include "support/vault_files.h"

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::read_file;

// Backup names carry the clock's seconds, so a fixed time makes them predictable: the first test
// expects 1700000500 in the name.
constexpr std::int64_t kNow = 1700000500;

class RemoteCopies : public test::StorageTest {
  protected:
    void SetUp() override {
        StorageTest::SetUp();
        vault::testing::set_clock([] { return kNow; });
        fs::create_directories(dir());
        key_ = test::master_key_for();
    }
    // The clock, and the data directory override that some tests set, hold for the whole process,
    // so both are undone here even after a failed assertion; otherwise a later test would inherit
    // them.
    void TearDown() override {
        vault::testing::reset_clock();
        core::clear_data_dir_override();
        StorageTest::TearDown();
    }

    fs::path pending_path() const { return dir() / core::kPendingRemoteFile; }
    std::vector<std::string> backups() const {
        std::vector<std::string> names;
        for (const fs::path& p : list_conflict_backups(dir())) names.push_back(p.filename().string());
        return names;
    }
    // ASSERT macros need a void function, so a parse failure is recorded with EXPECT and an empty
    // envelope is returned, which keeps callers from reading an empty optional.
    EncryptedFileFormat pending_envelope() const {
        auto env = parse_envelope(test::as_bytes(read_file(pending_path())));
        EXPECT_TRUE(env.has_value());
        return env.has_value() ? *env : EncryptedFileFormat{};
    }

    hardening::SharedKey key_;
};

TEST_F(RemoteCopies, IdenticalBytesAreBackedUpOnce) {
    auto first = save_conflict_backup(test::as_bytes("envelope one"));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->parent_path(), dir());
    EXPECT_TRUE(first->filename().string().starts_with("local_vault.enc.conflict-1700000500-"));
    EXPECT_EQ(read_file(*first), "envelope one");
    EXPECT_TRUE(test::has_mode(*first, 0600));

    // The same bytes give back the first path instead of a second file, while different bytes get
    // their own name even within the same second. Three calls therefore leave two backups and two
    // audit lines.
    auto again = save_conflict_backup(test::as_bytes("envelope one"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
    auto other = save_conflict_backup(test::as_bytes("envelope two"));
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(*other, *first);
    EXPECT_EQ(backups().size(), 2u);
    const test::AuditLine saved{"INFO", "Saved encrypted sync conflict backup", false};
    EXPECT_EQ(test::audit_lines_in(dir()), (std::vector<test::AuditLine>{saved, saved}));
}

// Each case starts with five old backups, so the sixth one written forces exactly one out. The
// order goes by the numbers after the prefix, seconds and then counter, with the new file exempt
// whatever its number says.
TEST_F(RemoteCopies, PruningKeepsTheNewBackupAndTheNewestOthersByNumber) {
    struct Case {
        const char* name;
        std::vector<std::string> existing;  // seconds-counter after the prefix
        std::int64_t now;
        std::string deleted;
    };
    const Case cases[] = {
        // By text "-10" would sort before "-6" and the newest would go.
        {"counters past nine",
         {"1700000000-6", "1700000000-7", "1700000000-8", "1700000000-9", "1700000000-10"},
         kNow,
         "1700000000-6"},
        // The clock went back: the new name sorts first, yet it is the one kept.
        {"clock went back",
         {"1700000100-0", "1700000100-1", "1700000100-2", "1700000100-3", "1700000100-4"},
         1700000000,
         "1700000100-0"},
        {"names without numbers count as oldest",
         {"1700000000-1", "x", "1700000000-2", "1700000000-3", "1700000000-4"},
         kNow,
         "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Backups left by the case before would count towards the five that are kept.
        fs::remove_all(dir());
        fs::create_directories(dir());
        for (const std::string& suffix : c.existing)
            put_file(dir() / (std::string(core::kConflictBackupPrefix) + suffix), "old " + suffix);
        vault::testing::set_clock([now = c.now] { return now; });

        auto written = save_conflict_backup(test::as_bytes("the newest"));
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(read_file(*written), "the newest");
        const std::vector<std::string> left = backups();
        EXPECT_EQ(left.size(), 5u);
        EXPECT_EQ(std::count(left.begin(), left.end(), written->filename().string()), 1);
        EXPECT_EQ(std::count(left.begin(), left.end(), std::string(core::kConflictBackupPrefix) + c.deleted), 0);
    }
}

// Plain text order puts 10-0 before 2-0, since '1' sorts before '2'. A name must match the prefix
// including its final dash, so conflictx is left out, and a missing directory yields an empty
// list.
TEST_F(RemoteCopies, ListingKeepsBackupNamesInTextOrder) {
    for (std::string_view name : {"local_vault.enc.conflict-2-0", "local_vault.enc.conflict-10-0",
                                  "local_vault.enc.conflictx", "local_vault.enc", "other"})
        put_file(dir() / name, "x");
    EXPECT_EQ(backups(), (std::vector<std::string>{"local_vault.enc.conflict-10-0", "local_vault.enc.conflict-2-0"}));
    EXPECT_TRUE(list_conflict_backups(dir() / "missing").empty());
}

TEST_F(RemoteCopies, RecordingARemoteEtagMarksTheFileAndWritesTheSidecar) {
    const std::string envelope = test::make_envelope(test::EnvelopeParts().with_etag("old"));
    const fs::path sidecar = dir() / core::kEtagFile;
    EXPECT_EQ(etag_sidecar_path(vault_path()), sidecar);

    put_file(vault_path(), envelope);
    const test::DirSnapshot before = test::snapshot(dir());
    record_remote_etag(vault_path(), "");
    EXPECT_EQ(test::snapshot(dir()), before);

    record_remote_etag(vault_path(), "etag-2");
    auto env = parse_envelope(test::as_bytes(read_file(vault_path())));
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->etag, "etag-2");
    EXPECT_EQ(env->unsynced_changes, true);
    // An unchanged payload shows that the etag and the mark are edited in the header without
    // resealing, which fits a function that is given no key.
    EXPECT_EQ(env->payload_b64, parse_envelope(test::as_bytes(envelope))->payload_b64);
    EXPECT_EQ(read_file(sidecar), "etag-2");
    EXPECT_EQ(read_local_etag(), "etag-2");
    EXPECT_TRUE(has_pending_upload());

    // An envelope that does not parse is left byte for byte, but the sidecar still takes the new
    // etag. read_local_etag() then reports nothing, although the sidecar holds etag-3.
    put_file(vault_path(), "unreadable");
    record_remote_etag(vault_path(), "etag-3");
    EXPECT_EQ(read_file(vault_path()), "unreadable");
    EXPECT_EQ(read_file(sidecar), "etag-3");
    EXPECT_EQ(read_local_etag(), std::nullopt);

    core::set_data_dir_override(dir());  // portable
    put_file(vault_path(), envelope);
    record_remote_etag(vault_path(), "etag-4");
    env = parse_envelope(test::as_bytes(read_file(vault_path())));
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->etag, "etag-4");
    EXPECT_FALSE(env->unsynced_changes.has_value());
}

TEST_F(RemoteCopies, PendingUploadFollowsTheMarkAndThePreUpgradeKey) {
    EXPECT_FALSE(has_pending_upload());
    put_file(vault_path(), test::make_envelope());
    EXPECT_FALSE(has_pending_upload());
    // Either cause is enough by itself. Here the file has no mark and the retained key alone makes
    // an upload pending; it is cleared before the mark is tested so that the last check cannot
    // pass because of it.
    set_pre_upgrade_key(KdfParams::legacy(), test::random_key());
    EXPECT_TRUE(has_pending_upload());
    clear_pre_upgrade_key();
    EncryptedFileFormat env = test::envelope_of({});
    env.unsynced_changes = true;
    put_file(vault_path(), test::envelope_text(env));
    EXPECT_TRUE(has_pending_upload());
}

// The version is inferred when the envelope does not state it: no kdf means 2 and a kdf means 3. A
// stated 5 gives no version at all, the same answer as for a missing file or for JSON that is no
// envelope.
TEST_F(RemoteCopies, LocalFormatVersionOfTheStoredEnvelope) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::uint32_t> expected;
    };
    const Case cases[] = {
        {"no file", "", std::nullopt},
        {"no format_version, no kdf", R"({"salt":"c29tZXNhbHQ","payload_b64":"AAAA"})", 2},
        {"no format_version, kdf", test::make_envelope(test::EnvelopeParts().with_format(std::nullopt)), 3},
        {"format 4", test::make_envelope(), 4},
        {"format 5", R"({"format_version":5,"salt":"c29tZXNhbHQ","payload_b64":"AAAA"})", std::nullopt},
        {"not an envelope", "[]", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)fsutil::secure_delete(vault_path());
        if (!c.text.empty()) put_file(vault_path(), c.text);
        EXPECT_EQ(local_format_version(), c.expected);
    }
}

// The function is given the bytes and the etag but no key, so it can only keep the payload as it
// came. It drops hide_portable_warning and unsynced_changes and puts the given etag in place of
// the remote's own x. The backup, by contrast, holds the text exactly as it arrived.
TEST_F(RemoteCopies, RekeyedRemoteIsStagedAsDownloadedWithItsEtag) {
    EncryptedFileFormat remote =
        test::envelope_of(test::EnvelopeParts().with_salt("b3RoZXJzYWx0b3RoZXI").with_etag("x"));
    remote.hide_portable_warning = true;
    remote.unsynced_changes = true;
    const std::string remote_text = test::envelope_text(remote);
    put_file(vault_path(), "local file");

    ASSERT_TRUE(stage_rekeyed_remote(test::as_bytes(remote_text), "etag-remote").has_value());
    EncryptedFileFormat expected = remote;
    expected.hide_portable_warning.reset();
    expected.unsynced_changes.reset();
    expected.etag = "etag-remote";
    EXPECT_EQ(pending_envelope(), expected);
    EXPECT_FALSE(open_vault_envelope(test::as_bytes(read_file(pending_path())), *key_).has_value());
    EXPECT_EQ(read_file(vault_path()), "local file");
    ASSERT_EQ(list_conflict_backups(dir()).size(), 1u);
    EXPECT_EQ(read_file(list_conflict_backups(dir()).front()), remote_text);
    EXPECT_EQ(
        test::audit_lines_in(dir()).back(),
        (test::AuditLine{
            "SECURITY_AUDIT",
            "REMOTE REKEYED - cloud vault was re-keyed or replaced on another device; awaiting user decision", true}));

    // Bytes that do not parse have no member to edit, so they are staged verbatim instead of being
    // refused.
    ASSERT_TRUE(stage_rekeyed_remote(test::as_bytes("not an envelope"), "etag-remote").has_value());
    EXPECT_EQ(read_file(pending_path()), "not an envelope");
}

// Unlike the rekeyed case, the caller passes the opened vault and the key, so the function can
// seal it again. It does so for a format 3 remote and when the flag asks for it; otherwise the
// payload stays as downloaded and just the header changes.
TEST_F(RemoteCopies, RollbackRemoteIsStagedSoThatTheCurrentKeyOpensIt) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> format;
        std::uint32_t version;
        bool reencrypt;
        bool payload_kept;
    };
    const Case cases[] = {
        {"format 3 remote is converted to format 4", 3, 3, false, false},
        {"format 4 remote keeps its payload", 4, 4, false, true},
        {"re-encrypt flag seals it anew", 4, 4, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The entries are sealed under key_ for the case's version, so the password check below
        // also covers the secrets inside the vault after a conversion, not just its outer layer.
        const vault::Vault remote = test::sealed_sample_vault(*key_, c.version);
        EncryptedFileFormat env =
            test::envelope_of(test::EnvelopeParts().with_format(c.format).with_plaintext(test::vault_text(remote)));
        env.hide_portable_warning = false;
        const std::string remote_text = test::envelope_text(env);

        ASSERT_TRUE(
            stage_rollback_remote(test::as_bytes(remote_text), remote, "etag-r", c.reencrypt, *key_).has_value());
        const EncryptedFileFormat staged = pending_envelope();
        EXPECT_EQ(staged.format_version, 4u);
        EXPECT_EQ(staged.etag, "etag-r");
        EXPECT_FALSE(staged.hide_portable_warning.has_value());
        EXPECT_EQ(staged.payload_b64 == env.payload_b64, c.payload_kept);
        auto opened = open_vault_envelope(test::as_bytes(read_file(pending_path())), *key_);
        ASSERT_TRUE(opened.has_value()) << opened.error().fmt();
        EXPECT_EQ(opened->vault.version, 4u);
        EXPECT_EQ(test::entry_passwords(opened->vault, *key_), test::kSealedPasswords);
        EXPECT_EQ(test::audit_lines_in(dir()).back(),
                  (test::AuditLine{"SECURITY_AUDIT",
                                   "ROLLBACK DETECTED - remote vault has lower serial_number or format version than "
                                   "local high-water mark",
                                   true}));
    }
}

TEST_F(RemoteCopies, AcceptedRemoteCarriesTheUnsyncedMarkOnlyOutsidePortableMode) {
    const vault::Vault v = test::sealed_sample_vault(*key_);
    // The installed case has to come first: nothing in the loop clears the override, so portable
    // mode lasts until TearDown.
    for (bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable" : "installed");
        if (portable) core::set_data_dir_override(dir());
        auto text = build_envelope_json({}, v, "", true, *key_);
        ASSERT_TRUE(text.has_value());
        auto env = parse_envelope(text->span());
        ASSERT_TRUE(env.has_value());
        EXPECT_EQ(env->unsynced_changes, portable ? std::nullopt : std::optional<bool>(true));
        EXPECT_FALSE(env->etag.has_value());
        EXPECT_EQ(env->kdf, KdfParams::recommended());  // no session parameters in this test
        EXPECT_TRUE(open_vault_envelope(text->span(), *key_).has_value());
    }
}

}  // namespace
}  // namespace tarnwick::storage
