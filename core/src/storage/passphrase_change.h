// Changing the master passphrase: re-keying the vault under a new salt and a new master key, with
// every companion file brought along or removed. Owns the copy-aside, read-back and rollback steps
// that the format upgrade shares, the prior-salt list rule and the stale-file clean-up. It never
// touches the failed-attempt counter and never uploads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hardening.h"
#include "result.h"
#include "secret.h"
#include "storage/errors.h"
#include "storage/kdf.h"
#include "vault.h"

namespace tarnwick::storage {

struct PassphraseChangeResult {
    std::string salt;  // the new salt text, 22 characters
    std::size_t removed = 0;
    std::size_t failed = 0;
};

// Refuses, in this order and before any key is derived for the new passphrase: a read-only
// location, a pending sync decision, a new passphrase the policy refuses, either passphrase not
// UTF-8, two passphrases equal as typed or in NFC, a vault salt that is not a salt text, and a
// current passphrase that does not give the session key. Then rekey_vault. On success the session
// vault and key are replaced; on failure they are left as they were.
Result<PassphraseChangeResult, StorageError> change_master_passphrase(std::span<const unsigned char> current_passphrase,
                                                                      std::span<const unsigned char> new_passphrase,
                                                                      vault::Vault& session_vault,
                                                                      hardening::SharedKey& session_key);

// The same change in three steps, so that a window can derive the keys on a worker and keep
// drawing: the checks and the plan on the caller's thread, the derivation anywhere, the re-key
// back on the caller's thread. change_master_passphrase is these three in a row.
//
// The refusals that need no key (the first five of change_master_passphrase, in its order).
Result<void, StorageError> check_passphrase_change(std::span<const unsigned char> current_passphrase,
                                                   std::span<const unsigned char> new_passphrase);

// What the derivation works from, read before it starts: the parameters in force and those after
// the change, the session vault's salt text and version, and the new salt.
struct PassphraseChangePlan {
    KdfParams before;
    KdfParams after;
    std::string vault_salt;
    std::uint32_t vault_version = 0;
    std::string new_salt;
};
Result<PassphraseChangePlan, StorageError> plan_passphrase_change(const vault::Vault& session_vault);

// Confirms the current passphrase against the session key (WrongPassphrase when it does not give
// it) and derives the new master key under the plan's new salt and parameters. Reads no file and
// no process-wide state, so it may run on any thread.
Result<hardening::SharedKey, StorageError> derive_passphrase_change(std::span<const unsigned char> current_passphrase,
                                                                    std::span<const unsigned char> new_passphrase,
                                                                    const PassphraseChangePlan& plan,
                                                                    const hardening::LockedKey& session_key);

// The re-key with a key derive_passphrase_change gave for this plan. The location and pending
// decision refusals are asked again first, since the files may have changed while it derived; a
// session vault whose salt is no longer the plan's is SessionSuperseded. The read-back checks that
// the file records the plan's salt and parameters, the ones the key was derived under.
Result<PassphraseChangeResult, StorageError> apply_passphrase_change(hardening::SharedKey new_key,
                                                                     const PassphraseChangePlan& plan,
                                                                     vault::Vault& session_vault,
                                                                     hardening::SharedKey& session_key);

// The re-key itself, once the passphrases are checked: re-seals every entry password, writes the
// new file behind a copy of the old one, reads it back, and carries the local sync state, base
// snapshot and token cache over to the new key. A failed write or read-back puts the old files
// back.
Result<PassphraseChangeResult, StorageError> rekey_vault(std::string_view new_passphrase, vault::Vault& session_vault,
                                                         hardening::SharedKey& session_key,
                                                         const KdfParams& params_before, const KdfParams& params_after,
                                                         std::string new_salt);

// A copy of the vault re-keyed for a passphrase (taken in NFC) under a salt text and parameters:
// every entry password re-sealed for the new key's entry subkey, the vault id fixed before the salt
// is replaced (a legacy identity is derived from the old salt), the format raised to 4. Entries that
// do not open under the old entry key are left as they are and counted in unopened; the caller
// decides whether that is fatal.
struct RekeyedCopy {
    vault::Vault vault;
    hardening::SharedKey key;
    hardening::SharedKey old_entry_key;
    std::size_t unopened = 0;
};
Result<RekeyedCopy, StorageError> rekeyed_copy(const vault::Vault& v, const hardening::LockedKey& session_key,
                                               std::string_view passphrase, std::string_view salt_text,
                                               const KdfParams& params);
// The same with the new master key already derived.
Result<RekeyedCopy, StorageError> rekeyed_copy(const vault::Vault& v, const hardening::LockedKey& session_key,
                                               hardening::SharedKey new_key, std::string_view salt_text);

// First-occurrence order over a then b, exact comparison, the last 8 kept.
std::vector<vault::WipedText> merge_prior_salts(std::span<const vault::WipedText> first,
                                                std::span<const vault::WipedText> second);

// One element per entry in depth-first order: the id and the password, or none when it does not
// open under the entry key.
struct EntryPassword {
    std::string id;
    std::optional<SecretString> password;
};
std::vector<EntryPassword> collect_entry_passwords(const vault::Folder& folder, const hardening::LockedKey& entry_key);
bool entry_lists_match(const std::vector<EntryPassword>& a, const std::vector<EntryPassword>& b);

// The vault file and its copy-aside sibling (.prechange or .premigrate).
struct RekeyPaths {
    std::filesystem::path vault;
    std::filesystem::path backup;
};

// What a rollback puts back. The vault file's bytes when a copy was taken; local_state.enc as it
// was (its bytes, or that there was none), because the save of the new file rewrites it under the
// new key and the old key would otherwise lose its high-water marks and prior salts.
struct RekeyRollback {
    RekeyPaths paths;
    std::optional<SecretBytes> vault_copy;
    bool state_known = false;               // whether local_state.enc could be read or was absent
    std::optional<SecretBytes> state_copy;  // none with state_known: the file did not exist
    KdfParams params_before;
};

// Copies the vault file aside (when it is a regular file) and remembers local_state.enc. An Io
// error means nothing was written.
Result<RekeyRollback, StorageError> copy_aside(const RekeyPaths& paths, const KdfParams& params_before);
// Writes the copy and the state back (failures ignored) and restores the session parameters; the
// caller removes or keeps the copy and logs.
void restore_from_copy(const RekeyRollback& record);

// The read-back of a re-key or a format upgrade for a key the caller derived: local_vault.enc
// opens with new_key, in format 4 with new_params, with new_salt when one is given (an upgrade
// keeps its salt), and holds the same entry passwords as before. A file whose envelope does not
// parse fails with the Format error unreadable_text.
Result<bool, StorageError> verify_rekeyed_contents(const RekeyPaths& paths, const hardening::LockedKey& new_key,
                                                   const KdfParams& new_params,
                                                   std::optional<std::string_view> new_salt, const vault::Vault& before,
                                                   const hardening::LockedKey& old_entry_key,
                                                   std::string_view unreadable_text);

// Reads local_vault.enc back and checks it against the re-key: opens with the new key, format 4,
// the new parameters and salt, the new passphrase giving the new key, and the same entry passwords
// as before.
Result<bool, StorageError> verify_rekeyed_file(const RekeyPaths& paths, const hardening::LockedKey& new_key,
                                               const KdfParams& new_params, std::string_view new_salt,
                                               std::string_view new_passphrase, const vault::Vault& before,
                                               const hardening::LockedKey& old_entry_key);

// Puts the old files back, securely deletes the copy, restores the session parameters and logs
// "Passphrase change rolled back: {reason}".
void rollback_passphrase_change(const RekeyRollback& record, std::string_view reason);

struct PurgeCounts {
    std::size_t removed = 0;
    std::size_t failed = 0;
};
// Removes the writer's leftovers and every stale copy sealed under an old key (.bak, .prechange,
// .premigrate, conflict and corrupt copies) beside local_vault.enc.
PurgeCounts purge_old_key_backups();

std::filesystem::path prechange_backup_path();

// The vault's account e-mail with surrounding white space trimmed; none when absent or empty.
std::optional<std::string> account_email_of(const vault::Vault& v);

// Test seam shared by the passphrase change and the format upgrade: called just before the new
// file is saved and just after, before it is read back. Process-wide. Not for production code.
namespace testing {
enum class RekeyStage { BeforeSave, AfterSave };
void set_rekey_hook(std::function<void(RekeyStage)> hook);
void run_rekey_hook(RekeyStage stage);
}  // namespace testing

}  // namespace tarnwick::storage
