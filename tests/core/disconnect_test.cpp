/*
 * Checks what disconnecting from Drive removes and what it has to leave. SetUp builds a vault with
 * every trace of a sync, and each test calls disconnect_sync once and inspects the directory, the
 * vault file and the local state record. With the key the record is rewritten without its Drive
 * fields; without it the record stays byte for byte the same while the files that need no key
 * still go.
 */
#include "storage/disconnect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/paths.h"
#include "storage/base_snapshot.h"
#include "storage/envelope.h"
#include "storage/local_state.h"
#include "storage/open.h"
#include "storage/remote_copies.h"
#include "storage/save.h"
#include "support/local_env.h"
#include "support/sealed_vaults.h"
#include "support/vault_files.h"

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;
using test::put_file;
using test::read_file;
using vault::WipedText;

class Disconnect : public test::LocalEnvTest {
  protected:
    // A vault synced with Drive: sidecar, ETag and unsynced mark on the file, a base snapshot, a
    // pending remote, a token cache, and a record with every optional field set.
    void SetUp() override {
        // The base class prepares the environment that all the paths below lie in, so it goes
        // first.
        LocalEnvTest::SetUp();
        key_ = test::random_key();
        vault_ = test::sealed_sample_vault(*key_);
        ASSERT_TRUE(save_vault_envelope(vault_, *key_).has_value());
        // Needs the saved vault file. The next line then replaces the tag in that file with
        // etag-2, so the tests can tell which tag they read.
        ASSERT_TRUE(record_synced_revision(vault_, *key_, "etag-1").has_value());
        record_remote_etag(core::local_vault_path(), "etag-2");
        // Dereferenced without a check: the save above has to have written a record under this
        // key.
        LocalVaultState s = *read_local_state(*key_);
        // Well above the serial of a fresh save, so a record that was rebuilt and not edited would
        // show a lower number.
        s.max_serial = 40;
        s.prior_salts = {WipedText("earlier-salt")};
        s.superseded_remote_etag = WipedText("etag-0");
        s.pre_upgrade_payload_sha256 = WipedText(std::string(64, 'a'));
        s.google_account_email = WipedText("me@example.org");
        ASSERT_TRUE(write_local_state(s, *key_).has_value());
        recorded_ = s;
        // The content is never read here, only whether the files remain.
        for (std::string_view name : {core::kPendingRemoteFile, core::kTokenCacheFile}) put_file(dir() / name, "x");
    }

    fs::path dir() const { return user_data_path(); }

    hardening::SharedKey key_;
    vault::Vault vault_;
    LocalVaultState recorded_;
};

TEST_F(Disconnect, ForgetsTheDriveLinkAndKeepsTheVaultAndItsMarks) {
    const auto before = parse_envelope(test::as_bytes(read_file(core::local_vault_path())));
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(before->etag, "etag-2");

    disconnect_sync(key_.get());
    // The exact listing covers the sidecar, base snapshot, pending remote and token cache at once,
    // and also any stray temporary file.
    EXPECT_EQ(test::names_in(dir()), (std::vector<std::string>{"local_state.enc", "local_vault.enc"}));
    const std::string text = read_file(core::local_vault_path());
    const auto after = parse_envelope(test::as_bytes(text));
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->etag.has_value());
    EXPECT_FALSE(after->unsynced_changes.has_value());
    // The sealed payload is the same text as before, so only the outer fields were rewritten; the
    // next check shows that it still opens without them.
    EXPECT_EQ(after->payload_b64, before->payload_b64);
    EXPECT_TRUE(open_vault_envelope(test::as_bytes(text), *key_).has_value());

    // Starts from an empty state and copies only what must survive. The superseded tag, the
    // payload hash and the account email are left unset, so the comparison fails if one of them is
    // kept.
    LocalVaultState expected;
    expected.vault_id = recorded_.vault_id;
    expected.max_serial = 40;
    expected.format_version = recorded_.format_version;
    expected.kdf = recorded_.kdf;
    expected.prior_salts = recorded_.prior_salts;
    EXPECT_EQ(read_local_state(*key_), expected);
}

// The record is sealed, so it cannot be edited without the key; comparing the raw bytes shows that
// it was neither rewritten nor deleted.
TEST_F(Disconnect, WithoutTheKeyTheRecordStaysAsItWas) {
    const std::string state = read_file(dir() / core::kLocalStateFile);
    disconnect_sync(nullptr);
    EXPECT_EQ(read_file(dir() / core::kLocalStateFile), state);
    EXPECT_FALSE(fs::exists(dir() / core::kEtagFile));
    EXPECT_FALSE(fs::exists(base_snapshot_path()));
}

}  // namespace
}  // namespace tarnwick::storage
