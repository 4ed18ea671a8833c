/*
 * Re-seals the unlocked vault in the current format and costs, and opens downloaded copies that
 * may still be in the older form. The upgrade confirms the passphrase, builds a re-keyed copy,
 * sets the old file aside, saves, and reads the result back; a failed save or check puts the old
 * file back. Only then does it carry the sync record, base snapshot and token cache over to the
 * new key and replace the caller's vault and key. The old key is retained, and opening a remote
 * copy falls back on it when the envelope's parameters match.
 */
#include "storage/upgrade.h"

#include <algorithm>
#include <utility>

#include "byte_text.h"
#include "core/audit_log.h"
#include "core/paths.h"
#include "fsutil.h"
#include "storage/base_snapshot.h"
#include "storage/local_state.h"
#include "storage/open.h"
#include "storage/pre_upgrade_key.h"
#include "storage/save.h"
#include "storage/seal.h"
#include "storage/token_cache_link.h"
#include "utf8.h"

namespace tarnwick::storage {

namespace {

std::string costs(const KdfParams& p) {
    return "m=" + std::to_string(p.m_cost) + " t=" + std::to_string(p.t_cost) + " p=" + std::to_string(p.p_cost);
}

// Whether the stored file is in an older envelope format; an unreadable file does not count.
bool file_needs_new_format() {
    auto bytes = read_vault_file(core::local_vault_path());
    if (!bytes.has_value()) return false;
    auto envelope = parse_envelope(bytes->span());
    return envelope.has_value() && envelope->format_version != 4u;
}

std::optional<vault::WipedText> email_text(const vault::Vault& v) {
    if (auto email = account_email_of(v)) return vault::WipedText(*email);
    return std::nullopt;
}

// The record carried over to the new key. previous (P) was read with the old key before the save;
// current (C) is what the save wrote under the new key. None when nothing more is to be written.
std::optional<LocalVaultState> upgraded_state(const vault::Vault& upgraded,
                                              const std::optional<LocalVaultState>& previous,
                                              std::optional<LocalVaultState> current, const KdfParams& target,
                                              const std::optional<std::string>& digest) {
    // A record counts as this vault's only if it names the same vault id, so serials and etags of
    // another vault are never merged in.
    const vault::WipedText id = upgraded.effective_vault_id();
    const bool p_same = previous.has_value() && previous->vault_id == id;
    const bool c_same = current.has_value() && current->vault_id == id;
    const std::optional<vault::WipedText> h =
        digest ? std::optional<vault::WipedText>(vault::WipedText(*digest)) : std::nullopt;

    // Both records are for this vault: the one the save wrote is the start, and limits only rise.
    // With max_serial 12 before and 9 after the save, the result holds 12.
    if (p_same && c_same) {
        LocalVaultState s = std::move(*current);
        s.max_serial = std::max(s.max_serial, previous->max_serial);
        s.format_version = std::max(s.format_version, previous->format_version);
        s.kdf = KdfParams::max_of(s.kdf, previous->kdf);
        s.prior_salts = merge_prior_salts(previous->prior_salts, s.prior_salts);
        // The first etag found wins: the one already in the new record, then the one superseded
        // earlier, then the last synced one. An older superseded etag is thus not replaced by a
        // later sync's.
        if (!s.superseded_remote_etag)
            s.superseded_remote_etag =
                previous->superseded_remote_etag ? previous->superseded_remote_etag : previous->last_synced_etag;
        // Without a digest of the old file the earlier one stays, rather than being erased.
        s.pre_upgrade_payload_sha256 = h ? h : previous->pre_upgrade_payload_sha256;
        if (auto email = email_text(upgraded))
            s.google_account_email = std::move(email);
        else if (!s.google_account_email)
            s.google_account_email = previous->google_account_email;
        return s;
    }
    // The save left no record for this vault, so one is rebuilt from the old. Only the fields set
    // here carry over: last_synced_etag survives at most as the superseded etag, and the base
    // snapshot fields stay at their defaults.
    if (p_same) {
        LocalVaultState s;
        s.vault_id = previous->vault_id;
        s.max_serial = previous->max_serial;
        s.prior_salts = previous->prior_salts;
        s.format_version = std::max(previous->format_version, upgraded.version);
        s.kdf = KdfParams::max_of(previous->kdf, target);
        s.superseded_remote_etag =
            previous->superseded_remote_etag ? previous->superseded_remote_etag : previous->last_synced_etag;
        s.pre_upgrade_payload_sha256 = h ? h : previous->pre_upgrade_payload_sha256;
        s.google_account_email = email_text(upgraded);
        if (!s.google_account_email) s.google_account_email = previous->google_account_email;
        return s;
    }
    // Reached only when the previous record is absent or names another vault. There is then no
    // history to merge, so the new record just gains the digest and refers to no base snapshot.
    if (h && current.has_value()) {
        LocalVaultState s = std::move(*current);
        s.pre_upgrade_payload_sha256 = h;
        if (!s.google_account_email) s.google_account_email = email_text(upgraded);
        s.base_snapshot_serial.reset();
        s.base_snapshot_sha256.reset();
        return s;
    }
    return std::nullopt;
}

// Opens with the retained pre-upgrade key and re-seals the entry passwords for the session key.
Result<RemoteVault, StorageError> open_with_retained(std::span<const unsigned char> bytes,
                                                     const PreUpgradeKey& retained,
                                                     const hardening::LockedKey& session_key) {
    // The envelope is sealed under the old key, and so are its entry passwords, through a key
    // derived from it. Both layers have to be opened with the retained key before the entries can
    // be sealed for the session.
    OpenedVault opened = TRY(open_vault_envelope(bytes, *retained.key));
    const hardening::SharedKey old_entry_key = opened.vault.entry_key(*retained.key);
    const hardening::SharedKey new_entry_key = derive_subkey(session_key.bytes(), label::kEntryPassword);
    std::size_t unopened = 0;
    if (auto done = rewrap_entry_passwords(opened.vault.root, *old_entry_key, *new_entry_key, unopened);
        !done.has_value())
        return fail(std::move(done.error()));
    if (opened.vault.version < 4) opened.vault.version = 4;
    return RemoteVault{std::move(opened.vault), std::move(opened.etag), true};
}

}  // namespace

std::filesystem::path premigrate_backup_path() { return core::data_dir() / core::kPremigrateFile; }

std::string payload_sha256_hex(const EncryptedFileFormat& envelope) {
    return sha256_hex(byte_text::as_bytes(envelope.payload_b64));
}

void rollback_upgrade(const RekeyRollback& record, std::string_view reason) {
    restore_from_copy(record);
    core::append_audit_log(core::kAuditWarn, "Vault upgrade rolled back: " + std::string(reason), false);
}

Result<bool, StorageError> verify_upgraded_file(const RekeyPaths& paths, const hardening::LockedKey& new_key,
                                                const KdfParams& target, const vault::Vault& before,
                                                const hardening::LockedKey& old_entry_key) {
    return verify_rekeyed_contents(paths, new_key, target, std::nullopt, before, old_entry_key,
                                   "Upgraded envelope unreadable");
}

// Both reference arguments are assigned only at the very end, so after a false or an error the
// caller still holds the vault and key it passed in.
Result<bool, StorageError> upgrade_vault_format(std::span<const unsigned char> passphrase, vault::Vault& session_vault,
                                                hardening::SharedKey& session_key) {
    const KdfParams before = storage::session_kdf_params().value_or(KdfParams::legacy());
    // Taking the maximum means that a vault with costs above the recommended ones is not brought
    // down to them.
    const KdfParams target = KdfParams::max_of(before, KdfParams::recommended());

    // The three conditions can lag separately: a version 4 vault with the target costs is still
    // upgraded if its file is in format 3. The file is read only when the other two hold.
    if (before == target && session_vault.version >= 4 && !file_needs_new_format()) {
        (void)fsutil::secure_delete(premigrate_backup_path());
        return false;
    }
    if (!core::vault_location_writable()) return false;
    const std::string_view typed = byte_text::as_text(passphrase);
    if (!utf8::is_valid(typed)) return fail(StorageError::format("Invalid UTF-8 passphrase"));
    const std::optional<PreparedSalt> salt = parse_salt_text(session_vault.salt.view());
    if (!salt) return fail(StorageError::format("Invalid salt string in vault"));

    // Derives the key again with the old parameters to prove that this passphrase opened the
    // session. Without the check, a mistyped one would seal the vault under a key its owner could
    // not derive again.
    auto confirm = derive_master_key(passphrase, *salt, before);
    if (!confirm.has_value()) return fail(StorageError::from(confirm.error()));
    bool matches = hardening::keys_equal(**confirm, *session_key);
    const SecretString nfc = normalize_passphrase(typed);
    // The session may have been unlocked with the normalized form, so that is tried as well; the
    // second derivation is skipped when normalizing changes nothing.
    if (!matches && nfc.view() != typed) {
        auto normalized = derive_master_key(nfc.bytes(), *salt, before);
        if (!normalized.has_value()) return fail(StorageError::from(normalized.error()));
        matches = hardening::keys_equal(**normalized, *session_key);
    }
    if (!matches) return fail(StorageError::format("Passphrase does not match the unlocked key"));

    RekeyedCopy copy = TRY(rekeyed_copy(session_vault, *session_key, typed, session_vault.salt.view(), target));
    if (copy.unopened > 0)
        core::append_audit_log(
            core::kAuditWarn,
            "Vault upgrade left " + std::to_string(copy.unopened) + " undecryptable entries unchanged", false);
    vault::Vault& upgraded = copy.vault;
    hardening::SharedKey& new_key = copy.key;
    const hardening::SharedKey& old_entry_key = copy.old_entry_key;

    const RekeyPaths paths{core::local_vault_path(), premigrate_backup_path()};
    // The copy is made before anything is overwritten, so a failure here returns with the vault
    // file untouched.
    const RekeyRollback record = TRY(copy_aside(paths, before));
    const std::optional<LocalVaultState> previous = read_local_state(*session_key);
    // From here until the file is verified, a failure has to go through rollback_upgrade, which
    // also restores the session parameters.
    remember_session_kdf(target);

    testing::run_rekey_hook(testing::RekeyStage::BeforeSave);
    if (auto saved = save_vault_envelope(upgraded, *new_key); !saved.has_value()) {
        rollback_upgrade(record, "write failed");
        return fail(std::move(saved.error()));
    }
    testing::run_rekey_hook(testing::RekeyStage::AfterSave);
    // session_vault still holds the state from before the upgrade and serves as the reference. A
    // check that fails and one that cannot run both roll back.
    auto verified = verify_upgraded_file(paths, *new_key, target, session_vault, *old_entry_key);
    if (!verified.has_value() || !*verified) {
        rollback_upgrade(record, "verification failed");
        return fail(StorageError::format("Vault upgrade verification failed"));
    }

    // Taken from the copy set aside, as the vault file itself now holds the new form. It stays
    // empty if there was no old file or it does not parse.
    std::optional<std::string> digest;
    if (record.vault_copy)
        if (auto old_envelope = parse_envelope(record.vault_copy->span()); old_envelope.has_value())
            digest = payload_sha256_hex(*old_envelope);
    {
        // Held across the read and the write, so no other holder of this mutex can change the
        // record in between. A failed write does not undo the upgrade, since the vault file is
        // already verified.
        const auto lock = lock_file_mutex();
        if (auto state = upgraded_state(upgraded, previous, read_local_state(*new_key), target, digest))
            (void)write_local_state(*state, *new_key);
    }
    // These steps need the old key as well as the new one, so they must run before session_key is
    // replaced below.
    rekey_base_snapshot(*session_key, *new_key, std::nullopt, previous);
    rekey_linked_token_cache(*session_key, *new_key, target, std::nullopt);
    // Stored with the old parameters, because open_remote_vault uses them to tell whether this key
    // can fit an envelope.
    set_pre_upgrade_key(before, session_key);
    core::append_audit_log(core::kAuditInfo, "Vault upgraded to v4: Argon2id " + costs(before) + " -> " + costs(target),
                           false);

    session_vault = std::move(upgraded);
    session_key = std::move(new_key);
    return true;
}

Result<RemoteVault, StorageError> open_remote_vault(std::span<const unsigned char> bytes,
                                                    const hardening::LockedKey& session_key) {
    auto parsed = parse_envelope(bytes);
    if (!parsed.has_value()) return fail(StorageError::format("Corrupted format: " + parsed.error().message));
    auto format = parsed->effective_format_version();
    if (!format.has_value()) return fail(StorageError::from(format.error()));
    auto params = parsed->effective_kdf();
    if (!params.has_value()) return fail(StorageError::from(params.error()));

    // Its own copy of the record: the key stays usable even if the record is cleared meanwhile.
    std::optional<PreUpgradeKey> retained = retained_pre_upgrade_key();
    // A key derived with other parameters cannot open this envelope, so it is dropped and only the
    // session key is tried.
    if (retained && !(retained->params == *params)) retained.reset();

    // A failure here is not final: the session key gets its turn below.
    if (*format < 4 && retained)
        if (auto old_form = open_with_retained(bytes, *retained, session_key); old_form.has_value()) return old_form;

    auto opened = open_vault_envelope(bytes, session_key);
    if (!opened.has_value()) {
        // This also serves a format 4 envelope from before an upgrade that only raised the costs,
        // which the attempt above passes over. The error returned is then the retained key's.
        if (retained) return open_with_retained(bytes, *retained, session_key);
        return fail(std::move(opened.error()));
    }
    vault::Vault& v = opened->vault;
    // The envelope format and the vault version are separate numbers, so a format 4 envelope
    // holding a version 3 vault is also handled here.
    if (*format < 4 || v.version < 4) {
        // Already synced in its upgraded form from here: the remote is as this device left it.
        const std::optional<LocalVaultState> state = read_local_state(session_key);
        // All conditions must hold, the etag showing that a sync took place; a record of another
        // vault, or one without an etag, leads to the re-sealing below.
        if (state && state->vault_id == v.effective_vault_id() && state->format_version >= 4 && state->last_synced_etag)
            return RemoteVault{std::move(v), std::move(opened->etag), false};
        const hardening::SharedKey old_entry_key = v.entry_key(session_key);
        const hardening::SharedKey new_entry_key = derive_subkey(session_key.bytes(), label::kEntryPassword);
        std::size_t unopened = 0;
        if (auto done = rewrap_entry_passwords(v.root, *old_entry_key, *new_entry_key, unopened); !done.has_value())
            return fail(std::move(done.error()));
        // Raised only once the entries are re-sealed, so version 4 is not put on a vault whose
        // re-sealing failed.
        v.version = 4;
        return RemoteVault{std::move(v), std::move(opened->etag), true};
    }
    return RemoteVault{std::move(v), std::move(opened->etag), false};
}

}  // namespace tarnwick::storage
