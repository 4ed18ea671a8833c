#include "storage/adoption.h"

#include <utility>

#include "biometric.h"
#include "byte_text.h"
#include "core/audit_log.h"
#include "drive/paths.h"
#include "drive/token_cache.h"
#include "fsutil.h"
#include "merge.h"
#include "storage/base_snapshot.h"
#include "storage/local_state.h"
#include "storage/open.h"
#include "storage/passphrase_change.h"
#include "storage/pre_upgrade_key.h"
#include "storage/remote_copies.h"
#include "storage/save.h"
#include "storage/sync_decision.h"
#include "storage/upgrade.h"
#include "utf8.h"

namespace tarnwick::storage {

namespace {

struct OpenedWithKey {
    OpenedVault opened;
    hardening::SharedKey key;
};

Result<OpenedWithKey, StorageError> open_with(std::span<const unsigned char> bytes,
                                              std::span<const unsigned char> password, const PreparedSalt& salt,
                                              const KdfParams& params) {
    auto key = derive_master_key(password, salt, params);
    if (!key.has_value()) return fail(StorageError::from(key.error()));
    OpenedVault opened = TRY(open_vault_envelope(bytes, **key));
    return OpenedWithKey{std::move(opened), std::move(key).value()};
}

// Formats 2 and 3 may have been keyed from the passphrase as typed on the other device, so that
// spelling is tried first; format 4 is always keyed from NFC.
Result<OpenedWithKey, StorageError> open_pending(std::span<const unsigned char> bytes,
                                                 std::span<const unsigned char> passphrase, std::uint32_t format,
                                                 const PreparedSalt& salt, const KdfParams& params) {
    const SecretString nfc = normalize_passphrase(byte_text::as_text(passphrase));
    if (format >= 4) return open_with(bytes, nfc.bytes(), salt, params);
    auto typed = open_with(bytes, passphrase, salt, params);
    if (typed.has_value() || nfc.view() == byte_text::as_text(passphrase)) return typed;
    return open_with(bytes, nfc.bytes(), salt, params);
}

// This device's vault and the base snapshot it was last synced from, when it changed since: what
// the adoption must not drop. Read under the old key before the adoption replaces the files.
struct LocalChanges {
    vault::Vault local;
    vault::Vault base;
};

std::optional<LocalChanges> local_changes_since_base(std::span<const unsigned char> local_bytes,
                                                     const hardening::LockedKey& old_key) {
    auto opened = open_vault_envelope(local_bytes, old_key);
    if (!opened.has_value()) return std::nullopt;
    std::optional<vault::Vault> base = read_base_snapshot(old_key, read_local_state(old_key));
    if (!base || base->effective_vault_id() != opened->vault.effective_vault_id()) return std::nullopt;
    if (vault::Vault::same_content(*base, opened->vault, old_key)) return std::nullopt;
    return LocalChanges{std::move(opened->vault), std::move(*base)};
}

// The adopted vault with those changes in it, as a sync pass would merge them, sealed under the
// adopted key: none when nothing is to carry or the copies cannot be moved to that key.
std::optional<vault::Vault> carry_local_changes(LocalChanges changes, const vault::Vault& adopted,
                                                const hardening::LockedKey& old_key,
                                                const hardening::LockedKey& new_key) {
    if (changes.local.effective_vault_id() != adopted.effective_vault_id()) return std::nullopt;
    const std::string salt(adopted.salt.view());
    if (!reseal_vault_copy(changes.local, old_key, new_key, salt).has_value()) return std::nullopt;
    if (!reseal_vault_copy(changes.base, old_key, new_key, salt).has_value()) return std::nullopt;
    // The adoption itself was the user's decision: no rollback record stands in its way.
    const MergePlan plan = plan_merge(&changes.base, changes.local, adopted, std::nullopt, false, new_key);
    if (plan == MergePlan::None) {
        // The other device changed nothing but the key: this device's vault is the whole answer.
        if (!vault::Vault::same_content(changes.base, adopted, new_key)) return std::nullopt;
        vault::Vault kept = std::move(changes.local);
        kept.serial_number = std::max(kept.serial_number, adopted.serial_number);
        kept.updated_at = std::max(kept.updated_at, adopted.updated_at);
        kept.touch();
        return kept;
    }
    auto merged = plan == MergePlan::ThreeWay ? merge::merge_vaults(changes.base, changes.local, adopted, new_key)
                                              : merge::merge_without_ancestor(changes.local, adopted, new_key);
    if (!merged.has_value()) return std::nullopt;
    return std::move(merged->vault);
}

bool below_recommended(const KdfParams& params) {
    return !(KdfParams::max_of(params, KdfParams::recommended()) == params);
}

}  // namespace

Result<AdoptedVault, StorageError> adopt_rekeyed_remote(std::span<const unsigned char> passphrase,
                                                        const hardening::LockedKey& current_key,
                                                        bool skip_identity_check) {
    auto pending = read_vault_file(drive::pending_remote_path());
    if (!pending.has_value()) return fail(StorageError::from(std::move(pending.error())));
    const EncryptedFileFormat envelope = TRY(parse_vault_envelope(pending->span()));
    auto format = envelope.effective_format_version();
    if (!format.has_value()) return fail(StorageError::from(format.error()));
    const std::optional<PreparedSalt> salt = parse_salt_text(envelope.salt);
    if (!salt) return fail(StorageError::format("Invalid salt string in vault file"));
    auto effective = envelope.effective_kdf();
    if (!effective.has_value()) return fail(StorageError::from(effective.error()));
    KdfParams params = *effective;
    if (!utf8::is_valid(byte_text::as_text(passphrase))) return fail(StorageError::format("Invalid UTF-8 passphrase"));

    OpenedWithKey adopted = TRY(open_pending(pending->span(), passphrase, *format, *salt, params));
    vault::Vault v = std::move(adopted.opened.vault);
    hardening::SharedKey key = std::move(adopted.key);
    if (v.salt.empty()) v.salt = envelope.salt;

    const std::filesystem::path vault_path = drive::local_vault_path();
    std::optional<LocalChanges> changes;
    if (auto local = read_vault_file(vault_path); local.has_value()) {
        if (!skip_identity_check) {
            auto opened = open_vault_envelope(local->span(), current_key);
            if (opened.has_value() && !(opened->vault.effective_vault_id() == v.effective_vault_id()))
                return fail(StorageError::different_vault());
        }
        changes = local_changes_since_base(local->span(), current_key);
        (void)save_conflict_backup(local->span());
    }
    if (auto written = fsutil::write_atomic(vault_path, pending->span()); !written.has_value())
        return fail(StorageError::from(std::move(written.error())));

    // From here on the adoption has happened; what follows only brings the companions along.
    const std::filesystem::path sidecar = etag_sidecar_path(vault_path);
    if (envelope.etag && !envelope.etag->empty()) {
        const std::string& etag = *envelope.etag;
        (void)fsutil::write_atomic(sidecar, byte_text::as_bytes(etag));
    } else {
        (void)fsutil::secure_delete(sidecar);
    }
    const std::optional<std::string> old_email = local_state_account_email(current_key);
    remember_session_kdf(params);
    drive::rekey_token_cache(current_key, *key, params, envelope.salt);
    const std::optional<std::string_view> etag =
        envelope.etag ? std::optional<std::string_view>(*envelope.etag) : std::nullopt;
    (void)rebaseline_local_state(v, *key, etag);
    (void)fsutil::secure_delete(drive::pending_remote_path());
    clear_pre_upgrade_key();

    if ((below_recommended(params) || *format < 4 || v.version < 4) && drive::vault_location_writable()) {
        auto upgraded = upgrade_vault_format(passphrase, v, key);
        if (upgraded.has_value() && *upgraded) params = core::session_kdf_params().value_or(KdfParams::recommended());
    }
    if (!account_email_of(v) && old_email) (void)record_account_email(*key, *old_email);
    biometric::disable();
    core::append_audit_log(core::kAuditSecurity,
                           "User adopted vault re-keyed on another device; previous local vault backed up", false);
    // Last, under the key the adopted vault ended with: the merged vault is saved as an unsynced
    // change over the adopted revision, so the next save uploads it under that revision's tag.
    bool merged = false;
    if (changes && drive::vault_location_writable()) {
        if (std::optional<vault::Vault> carried = carry_local_changes(std::move(*changes), v, current_key, *key)) {
            if (save_vault_envelope(*carried, *key).has_value()) {
                v = std::move(*carried);
                merged = true;
            }
        }
    }
    return AdoptedVault{std::move(v), envelope.salt, std::move(params), envelope.etag, std::move(key), merged};
}

}  // namespace tarnwick::storage
