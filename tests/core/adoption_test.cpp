/*
 * Exercises adopt_rekeyed_remote() on real files: a device holds its own vault under its own key,
 * while a vault re-keyed elsewhere waits as the pending remote file. The fixture stages both
 * sides, and each test then calls adopt() and inspects the returned vault, the directory and the
 * session's key-derivation parameters. The cases are a different vault that replaces the local one
 * after confirmation, the same vault whose changes on both sides are merged, and refusals that
 * must leave the directory as it was.
 */
#include "storage/adoption.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drive/paths.h"
#include "fsutil.h"
#include "storage/base_snapshot.h"
#include "storage/envelope.h"
#include "storage/local_state.h"
#include "storage/open.h"
#include "storage/pre_upgrade_key.h"
#include "storage/remote_copies.h"
#include "storage/save.h"
#include "support/local_env.h"
#include "support/sealed_vaults.h"
#include "support/storage_fixture.h"
#include "support/vault_files.h"

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::read_file;
using vault::WipedText;

constexpr std::string_view kOtherPassphrase = "plum harbour seventeen lanterns";
constexpr std::string_view kOtherSalt = "b3RoZXIgZGV2aWNlIHNhbHQ";

// Stages both devices' vaults and keeps the exact bytes of each file, so that tests can tell a
// backup or a kept copy from a rewritten one.
class Adoption : public test::StorageTest {
  protected:
    void SetUp() override {
        StorageTest::SetUp();
        // This device: its own vault under its own key, with a synced state and a sidecar.
        remember_session_kdf(KdfParams::legacy());
        key_ = test::master_key_for();
        local_ = test::sealed_sample_vault(*key_);
        ASSERT_TRUE(save_vault_envelope(local_, *key_).has_value());
        // Recorded under the local key; the replacement test expects the address to be readable
        // under the adopted key afterwards.
        ASSERT_TRUE(record_account_email(*key_, "me@example.org").has_value());
        put_file(dir() / drive::kEtagFile, "etag-local");
        // Read back after the save, since these bytes are what the conflict backup must hold
        // later.
        local_text_ = read_file(vault_path());

        // The vault re-keyed on another device, staged as it came from Drive: format 3 under
        // legacy parameters, so adopting it also upgrades it.
        remote_parts_ = test::EnvelopeParts()
                            .with_format(3)
                            .with_salt(std::string(kOtherSalt))
                            .with_passphrase(std::string(kOtherPassphrase))
                            .with_etag("etag-remote");
        remote_key_ = test::master_key_for(remote_parts_);
        remote_ = test::sealed_sample_vault(*remote_key_, 3);
        remote_.salt = kOtherSalt;
        // An id other than the local vault's is what makes adoption ask for confirmation.
        remote_.vault_id = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
        // Wraps the finished vault in an envelope with the other device's salt, passphrase and
        // etag; the salt and id must be set on remote_ before this line to be in the text.
        pending_text_ =
            test::make_envelope(test::EnvelopeParts(remote_parts_).with_plaintext(test::vault_text(remote_)));
        put_file(dir() / drive::kPendingRemoteFile, pending_text_);
    }

    // The passphrase is the other device's, while key_ stays the key of the vault now on disk.
    // Passing true stands for the user's confirmation that a different vault may replace it.
    Result<AdoptedVault, StorageError> adopt(std::string_view passphrase, bool skip_identity_check) {
        return adopt_rekeyed_remote(test::as_bytes(passphrase), *key_, skip_identity_check);
    }

    hardening::SharedKey key_, remote_key_;
    vault::Vault local_, remote_;
    test::EnvelopeParts remote_parts_;
    std::string local_text_, pending_text_;
};

TEST_F(Adoption, AnotherVaultNeedsConfirmationThenReplacesTheLocalOne) {
    // The refusal must also leave the pending file in place, because the second call below adopts
    // from that same file.
    const test::DirSnapshot before = test::snapshot(dir());
    auto refused = adopt(kOtherPassphrase, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), StorageError::different_vault());
    EXPECT_EQ(test::snapshot(dir()), before);

    auto adopted = adopt(kOtherPassphrase, true);
    ASSERT_TRUE(adopted.has_value()) << adopted.error().fmt();
    EXPECT_EQ(adopted->vault.vault_id, remote_.vault_id);
    EXPECT_EQ(adopted->salt, kOtherSalt);
    EXPECT_EQ(adopted->etag, "etag-remote");
    // Adopting a format 3 vault under legacy parameters upgrades it.
    EXPECT_EQ(adopted->kdf, KdfParams::recommended());
    EXPECT_EQ(adopted->vault.version, 4u);
    // The salt and passphrase are unchanged, but the stronger parameters derive another key, so
    // the passwords must have been sealed again under it, as the next check shows.
    EXPECT_FALSE(hardening::keys_equal(*adopted->master_key, *remote_key_));
    EXPECT_EQ(test::entry_passwords(adopted->vault, *adopted->master_key), test::kSealedPasswords);
    EXPECT_EQ(core::session_kdf_params(), KdfParams::recommended());

    const std::string text = read_file(vault_path());
    auto reopened = open_vault_envelope(test::as_bytes(text), *adopted->master_key);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().fmt();
    EXPECT_TRUE(vault::Vault::is_identical(reopened->vault, adopted->vault));
    // The pre-migration copy holds the pending file byte for byte, as it was before the upgrade.
    EXPECT_EQ(read_file(dir() / drive::kPremigrateFile), pending_text_);
    EXPECT_FALSE(fs::exists(dir() / drive::kPendingRemoteFile));
    EXPECT_EQ(read_file(dir() / drive::kEtagFile), "etag-remote");
    // The count is asserted before front() is used, which would be undefined on an empty list.
    const std::vector<fs::path> backups = list_conflict_backups(dir());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_file(backups.front()), local_text_);

    const std::optional<LocalVaultState> state = read_local_state(*adopted->master_key);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->vault_id, remote_.vault_id);
    EXPECT_EQ(state->max_serial, remote_.serial_number);
    EXPECT_EQ(state->google_account_email, WipedText("me@example.org"));
    // The local state now opens with the adopted key only; the old key no longer reads it.
    EXPECT_FALSE(read_local_state(*key_).has_value());

    const std::vector<test::AuditLine> log = test::audit_lines_in(dir());
    EXPECT_EQ(log.back(), (test::AuditLine{
                              "SECURITY_AUDIT",
                              "User adopted vault re-keyed on another device; previous local vault backed up", false}));
}

// The same vault re-keyed on another device, which also added an entry, while this device added
// one of its own since its last sync: the adopted vault holds both, every password under its key.
TEST_F(Adoption, ChangesSinceTheLastSyncAreMergedIntoTheAdoptedVault) {
    // The common ancestor for the merge, so it has to be written before the local edit. Against
    // it, each side shows one added entry.
    ASSERT_TRUE(write_base_snapshot_recorded(local_, *key_).has_value());
    vault::Vault edited = local_;
    ASSERT_TRUE(
        edited.add_entry("root", "Local edit", "l", test::as_bytes("local secret"), std::nullopt, std::nullopt, *key_)
            .has_value());
    ASSERT_TRUE(save_vault_envelope(edited, *key_).has_value());

    const test::EnvelopeParts parts = test::EnvelopeParts(remote_parts_).with_format(4);
    const hardening::SharedKey remote_key = test::master_key_for(parts);
    vault::Vault rekeyed = local_;
    // Moves the copied passwords from the local key to the remote one. It comes before add_entry,
    // which seals under the remote key, so that the whole vault ends up under one key.
    ASSERT_TRUE(reseal_vault_copy(rekeyed, *key_, *remote_key, kOtherSalt).has_value());
    ASSERT_TRUE(rekeyed
                    .add_entry("root", "Remote edit", "r", test::as_bytes("remote secret"), std::nullopt, std::nullopt,
                               *remote_key)
                    .has_value());
    // Takes the place of the pending file that SetUp staged.
    put_file(dir() / drive::kPendingRemoteFile,
             test::make_envelope(test::EnvelopeParts(parts).with_plaintext(test::vault_text(rekeyed))));

    // No confirmation is needed: both sides are copies of local_ and so share its vault id.
    auto adopted = adopt(kOtherPassphrase, false);
    ASSERT_TRUE(adopted.has_value()) << adopted.error().fmt();
    EXPECT_TRUE(adopted->merged);
    std::vector<std::string> passwords = test::entry_passwords(adopted->vault, *adopted->master_key);
    // Sorted so that the check doesn't depend on the order in which the merge places entries:
    // three passwords from the sample and one added on each side.
    std::sort(passwords.begin(), passwords.end());
    const std::vector<std::string> expected = {"first secret", "inbox secret", "local secret", "remote secret",
                                               "second secret"};
    EXPECT_EQ(passwords, expected);
    // The merged result is newer than the revision it was built on, so its serial must have moved
    // past it.
    EXPECT_GT(adopted->vault.serial_number, rekeyed.serial_number);

    // Saved as this device's change over the adopted revision, under the adopted key.
    auto reopened = open_vault_envelope(test::as_bytes(read_file(vault_path())), *adopted->master_key);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().fmt();
    EXPECT_TRUE(vault::Vault::same_content(reopened->vault, adopted->vault, *adopted->master_key));
}

// Each case passes true for the identity check, so the refusal must come from the fault the case
// describes and not from the differing vault id.
TEST_F(Adoption, RefusalsChangeNoFile) {
    struct Case {
        const char* name;
        std::string passphrase;
        std::optional<std::string> pending;  // none: no pending file
        StorageError expected;
    };
    const Case cases[] = {
        {"no pending remote", std::string(kOtherPassphrase), std::nullopt,
         StorageError::from(fsutil::io_error_from_errno(ENOENT))},
        {"newer format", std::string(kOtherPassphrase),
         R"({"format_version":5,"salt":"c29tZXNhbHQ","payload_b64":"AAAA"})", StorageError::unsupported_format(5)},
        {"passphrase not UTF-8", "\xff plum harbour", pending_text_, StorageError::format("Invalid UTF-8 passphrase")},
        {"wrong passphrase", std::string(test::kPassphrase), pending_text_,
         StorageError::from(CryptoError::decryption_failed())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)fsutil::secure_delete(dir() / drive::kPendingRemoteFile);
        // With no text to stage, the file stays absent after the deletion above, which is the
        // first case.
        if (c.pending) put_file(dir() / drive::kPendingRemoteFile, *c.pending);
        // Taken after staging, so that only what adopt() itself does can show up as a difference.
        const test::DirSnapshot before = test::snapshot(dir());
        auto r = adopt(c.passphrase, true);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected);
        EXPECT_EQ(test::snapshot(dir()), before);
        // SetUp chose the legacy parameters; a failed adoption must not leave others behind for
        // the session.
        EXPECT_EQ(core::session_kdf_params(), KdfParams::legacy());
    }
}

}  // namespace
}  // namespace tarnwick::storage
