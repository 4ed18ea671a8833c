// The upload step of a save and the two rollback answers, against the fake Google: what
// local_vault.enc, its sidecar and the Drive copy hold after each branch.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "core/sync_state.h"
#include "drive/files.h"
#include "drive/paths.h"
#include "drive/settings.h"
#include "fsutil.h"
#include "storage/envelope.h"
#include "storage/open.h"
#include "storage/remote_copies.h"
#include "storage/save.h"
#include "storage/upload.h"
#include "support/bytes.h"
#include "support/fake_google.h"
#include "support/sealed_vaults.h"
#include "support/storage_fixture.h"
#include "support/vault_files.h"

namespace tarnwick::storage {
namespace {

using tarnwick::test::byte_vector;

using ::tarnwick::testing::FakeGoogle;
using ::tarnwick::testing::FakeKnob;
using ::tarnwick::testing::FakeRoute;
using test::put_file;
using test::read_file;
namespace fs = std::filesystem;

// Gives each test a running fake Drive that holds one file, a random vault key and a sample vault
// not yet saved locally. The helpers read back the three places an upload touches: the local
// envelope, the sidecar and the Drive copy.
class StorageUpload : public test::StorageTest {
  protected:
    void SetUp() override {
        test::StorageTest::SetUp();
        // The order matters: the fake has to be running before its URLs are read, and the override
        // has to be installed before a test creates a DriveClient that should talk to it.
        ASSERT_TRUE(fake_.start());
        auto settings = drive::parse_google_override(fake_.urls_json());
        ASSERT_TRUE(settings.has_value());
        ASSERT_TRUE(drive::set_google_override(*settings));
        ASSERT_TRUE(fsutil::create_private_dir(drive::data_dir()).has_value());
        tokens_ = fake_.issue_tokens();
        key_ = test::random_key();
        vault_ = test::sample_vault();
        // The Drive copy starts as plain text, not an envelope. A test can therefore tell an
        // untouched copy from an uploaded one by comparing the text, but must not parse it before
        // an upload has succeeded.
        file_id_ = fake_.add_file(byte_vector("older cloud copy"));
    }
    void TearDown() override {
        // The hook is shared by the whole process and may hold references to a test's locals, so
        // it is removed even when a failed ASSERT left the test early.
        testing::set_after_upload_hook(nullptr);
        fake_.stop();
        drive::clear_google_override();
        test::StorageTest::TearDown();
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        // Blocks the test thread until the coroutine has finished on the pool. An exception thrown
        // inside the coroutine is rethrown here by get(), so it fails the test instead of being
        // lost.
        return asio::co_spawn(pool_, std::move(task), asio::use_future).get();
    }

    // Each call makes a client with a new token cache, so nothing cached by one client carries
    // over to the next. The check is an EXPECT because ASSERT only works in functions that return
    // void.
    drive::DriveClient client() {
        auto c = drive::DriveClient::create(SecretString(tokens_.first.data(), tokens_.first.size()),
                                            drive::new_token_cache_store(), std::nullopt, false);
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }

    // Parses the envelope without decrypting it, which is enough for the tag and the unsynced
    // mark. If parsing fails, the test is marked as failed and gets an empty record to carry on
    // with.
    EncryptedFileFormat local_record() {
        const std::string text = read_file(drive::local_vault_path());
        auto r = parse_envelope(test::as_bytes(text));
        EXPECT_TRUE(r.has_value());
        return r.has_value() ? std::move(*r) : EncryptedFileFormat{};
    }

    // Unlike local_record(), this decrypts with key_, so it also proves that the file on disk
    // still opens with the session's key.
    vault::Vault local_vault() {
        const std::string text = read_file(drive::local_vault_path());
        auto opened = open_vault_envelope(test::as_bytes(text), *key_);
        EXPECT_TRUE(opened.has_value());
        return opened.has_value() ? std::move(opened->vault) : vault::Vault{};
    }

    std::string cloud_text() {
        const auto f = fake_.file(file_id_);
        return f.has_value() ? std::string(f->content.begin(), f->content.end()) : std::string();
    }

    fs::path sidecar() { return etag_sidecar_path(drive::local_vault_path()); }

    FakeGoogle fake_;
    std::pair<std::string, std::string> tokens_;
    hardening::SharedKey key_;
    vault::Vault vault_;
    std::string file_id_;
    // Declared last and so destroyed first: the pool stops and joins its threads while the fake,
    // the key and the vault that a coroutine may refer to still exist.
    asio::thread_pool pool_{2};
};

// Each round runs one upload and then checks the result, the local record, the sidecar and the
// Drive copy together. The local files are removed between rounds, but the Drive file lives on, so
// a later round starts from what an earlier one uploaded.
TEST_F(StorageUpload, EachBranchOfTheUploadStep) {
    // The last round needs a symbolic link to make the local file unreadable, so the whole test is
    // skipped where links cannot be created.
    if (!test::kSymlinks) GTEST_SKIP() << test::kNoSymlinks;
    enum class Branch { Clean, Conflict, DriveError, NewerSave, UnreadableReRead };
    struct Case {
        const char* name;
        Branch branch;
    };
    const Case cases[] = {
        {"clean upload", Branch::Clean},
        {"no known Drive copy", Branch::Conflict},
        {"Drive fails", Branch::DriveError},
        {"a newer save lands during the upload", Branch::NewerSave},
        {"the re-read fails", Branch::UnreadableReRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(drive::local_vault_path());
        fs::remove(sidecar());
        fake_.clear_knobs();
        const std::string cloud_before = cloud_text();
        // Read again in every round, because a successful upload in an earlier round has given the
        // Drive file another tag and a stale one would turn the round into a conflict.
        const std::string expected = c.branch == Branch::Conflict ? "" : fake_.file(file_id_)->etag;
        // The forced status and body come back in the expected error text: 500 and "boom" become
        // "Upload failed: 500 Internal Server Error - boom".
        if (c.branch == Branch::DriveError) {
            FakeKnob knob;
            knob.status = 500;
            knob.body = "boom";
            fake_.set_knob(FakeRoute::Upload, knob);
        }
        // touch() raises the serial above that of vault_, which lets the check after the upload
        // tell which of the two saves is on disk.
        vault::Vault newer = vault_;
        newer.touch();
        const fs::path elsewhere = drive::data_dir() / "newer-copy.enc";
        std::string newer_text;
        if (c.branch == Branch::NewerSave || c.branch == Branch::UnreadableReRead) {
            // Runs between the upload and the re-read of the local file, the only moment at which
            // a concurrent save can slip in. An ASSERT that fails in here leaves just the lambda,
            // not the test.
            testing::set_after_upload_hook([&] {
                ASSERT_TRUE(save_vault_envelope(newer, *key_).has_value());
                newer_text = read_file(drive::local_vault_path());
                // The file is moved, not deleted, so that its text can still be compared with
                // newer_text afterwards.
                if (c.branch == Branch::UnreadableReRead) {
                    // A link is refused by the reader: the file exists but cannot be read.
                    fs::rename(drive::local_vault_path(), elsewhere);
                    fs::create_symlink(elsewhere, drive::local_vault_path());
                }
            });
        }

        drive::DriveClient dc = client();
        auto result = run(upload_local_vault(dc, vault_, *key_, expected, std::nullopt));
        // The lambda refers to locals of this round, so it must be gone before they are. Removing
        // it also keeps it out of the next round.
        testing::set_after_upload_hook(nullptr);
        const std::string cloud = cloud_text();

        switch (c.branch) {
            // One tag has to agree in four places: the returned value, the Drive file, the local
            // record and the sidecar. The unsynced mark is absent after success, not set to false.
            case Branch::Clean: {
                ASSERT_TRUE(result.has_value()) << result.error().fmt();
                EXPECT_EQ(*result, fake_.file(file_id_)->etag);
                const EncryptedFileFormat local = local_record();
                EXPECT_FALSE(local.unsynced_changes.has_value());
                EXPECT_EQ(local.etag, *result);
                EXPECT_EQ(read_file(sidecar()), *result);
                // These fields describe this device's state and must not leave it. The search
                // includes the quotation marks, so only a JSON key can match.
                for (const char* key : {"\"etag\"", "\"unsynced_changes\"", "\"hide_portable_warning\""}) {
                    EXPECT_EQ(cloud.find(key), std::string::npos) << key;
                }
                // Equal payloads show that the uploaded ciphertext is the one on disk; encrypting
                // a second time would give different bytes.
                EXPECT_EQ(local.payload_b64, parse_envelope(test::as_bytes(cloud))->payload_b64);
                break;
            }
            // A failed upload still leaves the vault saved locally and marked as unsynced, so the
            // edit is not lost and can be sent later. Drive keeps its old bytes and no sidecar is
            // written.
            case Branch::Conflict:
            case Branch::DriveError: {
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error().fmt(),
                          c.branch == Branch::Conflict
                              ? "Drive error: Conflict"
                              : "Drive error: NetworkError(\"Upload failed: 500 Internal Server Error - boom\")");
                const EncryptedFileFormat local = local_record();
                EXPECT_EQ(local.unsynced_changes, true);
                // After a server error the tag that was expected stays in the record, ready for
                // another attempt. In the conflict round there was no tag to keep.
                if (c.branch == Branch::DriveError) {
                    EXPECT_EQ(local.etag, expected);
                } else {
                    EXPECT_FALSE(local.etag.has_value());
                }
                EXPECT_FALSE(fs::exists(sidecar()));
                EXPECT_EQ(cloud, cloud_before);
                break;
            }
            // The upload succeeded, so its tag is recorded, but the newer save must survive: the
            // follow-up may change the tag in the file and must not write the older vault back
            // over it.
            case Branch::NewerSave: {
                ASSERT_TRUE(result.has_value()) << result.error().fmt();
                EXPECT_EQ(local_vault().serial_number, newer.serial_number);
                const EncryptedFileFormat local = local_record();
                EXPECT_EQ(local.etag, *result);
                // The newer content never reached Drive: it must still be uploaded.
                EXPECT_EQ(local.unsynced_changes, true);
                EXPECT_EQ(read_file(sidecar()), *result);
                break;
            }
            // The upload still counts as a success when the local file cannot be read afterwards.
            // The follow-up leaves the link and its target as they are and writes no sidecar for a
            // file it could not check.
            case Branch::UnreadableReRead: {
                ASSERT_TRUE(result.has_value()) << result.error().fmt();
                EXPECT_TRUE(fs::is_symlink(drive::local_vault_path()));
                EXPECT_EQ(read_file(elsewhere), newer_text);
                EXPECT_FALSE(fs::exists(sidecar()));
                fs::remove(drive::local_vault_path());
                fs::remove(elsewhere);
                break;
            }
        }
    }
}

// The guard is the session generation at the start. The hook changes the generation once the bytes
// are out, so the call ends with SessionSuperseded although Drive already holds the new copy.
TEST_F(StorageUpload, GuardedUploadEndsWhenTheSessionChanged) {
    const std::uint64_t guard = core::SESSION_GENERATION.load();
    testing::set_after_upload_hook([] { core::invalidate_sync_sessions(); });
    drive::DriveClient dc = client();
    auto result = run(upload_local_vault(dc, vault_, *key_, "*", guard));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), StorageError::Kind::SessionSuperseded);
    // The local file keeps its unsynced mark because the call stops before recording the upload.
    // The upload may then be repeated, which is harmless compared with a change wrongly taken as
    // synced.
    EXPECT_EQ(local_record().unsynced_changes, true);
    EXPECT_NE(cloud_text(), "older cloud copy");
}

TEST_F(StorageUpload, AVaultTooLargeToSaveIsNeitherWrittenNorUploaded) {
    ASSERT_TRUE(save_vault_envelope(vault_, *key_).has_value());
    const std::string local_before = read_file(drive::local_vault_path());
    vault::Vault huge = vault_;
    // Base64 turns 3 bytes into 4, so notes of three quarters of the limit fill it by themselves
    // once encoded. The rest of the vault and the envelope's other fields then push the file over.
    huge.root.subfolders.front().entries.front().notes = vault::WipedText(std::string(kMaxEnvelopeBytes / 4 * 3, 'n'));
    huge.touch();
    drive::DriveClient dc = client();
    auto result = run(upload_local_vault(dc, huge, *key_, fake_.file(file_id_)->etag, std::nullopt));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), StorageError::Kind::VaultTooLarge);
    // The size check has to come before the first write: the previous save is still there byte for
    // byte, and no request has replaced the Drive copy.
    EXPECT_EQ(read_file(drive::local_vault_path()), local_before);
    EXPECT_EQ(cloud_text(), "older cloud copy");
    EXPECT_FALSE(fs::exists(sidecar()));
}

// The Drive copy that waits for the user's decision: this vault one serial lower, as Drive held it.
class RollbackDecision : public StorageUpload {
  protected:
    // The lower vault is saved first only to obtain a sealed envelope, which is then given the
    // form of a Drive copy and stored as the pending file. Saving the raised vault_ afterwards
    // overwrites that first save, so the local file is one serial ahead of the waiting one.
    void SetUp() override {
        StorageUpload::SetUp();
        vault::Vault lower = vault_;
        ASSERT_TRUE(save_vault_envelope(lower, *key_).has_value());
        auto record = local_record();
        record.unsynced_changes.reset();
        record.etag = "\"refused-tag\"";
        pending_text_ = std::string(envelope_to_json(record)->view());
        put_file(drive::pending_remote_path(), pending_text_);
        vault_.touch();
        ASSERT_TRUE(save_vault_envelope(vault_, *key_).has_value());
        local_text_ = read_file(drive::local_vault_path());
    }

    std::string pending_text_;
    std::string local_text_;
};

// Accepting works on files alone and sends no request. The waiting text becomes the local vault
// unchanged, its tag moves to the sidecar, and the replaced vault remains as the single conflict
// backup.
TEST_F(RollbackDecision, AcceptReplacesTheLocalVaultWithTheWaitingCopy) {
    auto result = run(resolve_pending_remote(tokens_.first, *key_, true));
    ASSERT_TRUE(result.has_value()) << result.error().fmt();
    EXPECT_EQ(*result, "ACCEPTED_REMOTE");
    EXPECT_EQ(read_file(drive::local_vault_path()), pending_text_);
    EXPECT_EQ(read_file(sidecar()), "\"refused-tag\"");
    EXPECT_FALSE(fs::exists(drive::pending_remote_path()));
    const auto backups = list_conflict_backups(drive::data_dir());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_file(backups[0]), local_text_);
    EXPECT_TRUE(fake_.requests().empty());
}

// A token of nothing but spaces counts as being offline. The decision is still settled: the
// waiting copy is dropped, and the local vault takes over its tag and is marked for a later
// upload.
TEST_F(RollbackDecision, KeepOfflineMarksTheLocalVaultForUpload) {
    auto result = run(resolve_pending_remote(std::string("   "), *key_, false));
    ASSERT_TRUE(result.has_value()) << result.error().fmt();
    EXPECT_EQ(*result, "KEPT_LOCAL");
    EXPECT_FALSE(fs::exists(drive::pending_remote_path()));
    const EncryptedFileFormat local = local_record();
    EXPECT_EQ(local.etag, "\"refused-tag\"");
    EXPECT_EQ(local.unsynced_changes, true);
    EXPECT_EQ(local_vault().serial_number, vault_.serial_number);
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(RollbackDecision, KeepOnlinePushesTheLocalVaultOverWhateverIsThere) {
    auto result = run(resolve_pending_remote(tokens_.first, *key_, false));
    ASSERT_TRUE(result.has_value()) << result.error().fmt();
    EXPECT_EQ(*result, "KEPT_LOCAL");
    EXPECT_FALSE(fs::exists(drive::pending_remote_path()));
    const auto uploads = fake_.requests(FakeRoute::Upload);
    ASSERT_EQ(uploads.size(), 1u);
    // In HTTP, If-Match with "*" accepts whatever version exists. The waiting copy's tag does not
    // match the fake's file, so a push conditional on that tag would be refused.
    EXPECT_EQ(uploads[0].if_match, "*");
    const std::string cloud = cloud_text();
    EXPECT_EQ(parse_envelope(test::as_bytes(cloud))->payload_b64, local_record().payload_b64);
    EXPECT_FALSE(local_record().unsynced_changes.has_value());
}

// The key is tested against the local vault before anything irreversible happens. The waiting copy
// stays in place, so the user can still decide with the right key.
TEST_F(RollbackDecision, KeepWithAWrongKeyStopsBeforeGoingOnline) {
    auto other = test::random_key();
    auto result = run(resolve_pending_remote(tokens_.first, *other, false));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_TRUE(fs::exists(drive::pending_remote_path()));
}

// Parameters read from a file are returned unchanged, even when they differ from the recommended
// ones; otherwise the key derived for that file would not open it.
TEST(StorageKdfChoice, FileParametersWinOverTheSession) {
    const KdfParams file{"argon2id", 1024, 1, 1};
    EXPECT_EQ(kdf_or_session_default(file), file);
    EXPECT_EQ(kdf_or_session_default(std::nullopt), KdfParams::recommended());
}

}  // namespace
}  // namespace tarnwick::storage
