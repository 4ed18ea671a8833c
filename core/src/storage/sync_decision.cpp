#include "storage/sync_decision.h"

#include <algorithm>
#include <tuple>

#include "storage/base_snapshot.h"
#include "storage/envelope.h"
#include "storage/kdf.h"
#include "storage/open.h"
#include "storage/pre_upgrade_key.h"
#include "storage/remote_copies.h"
#include "storage/upgrade.h"

namespace tarnwick::storage {

namespace {

bool same_vault(const vault::Vault& a, const vault::Vault& b) {
    return a.effective_vault_id() == b.effective_vault_id();
}

SyncDecision local_side_wins(const vault::Vault& local, const vault::Vault& remote) {
    // The remote is behind in time but ahead in revision: the two copies went separate ways.
    if (same_vault(local, remote) && (remote.serial_number > local.serial_number || remote.version > local.version))
        return SyncDecision::Rollback;
    return SyncDecision::KeepLocal;
}

// A candidate that would adopt the remote is refused when the remote lies below what this device
// has seen of that same vault.
SyncDecision high_water_test(SyncDecision candidate, const vault::Vault* local, const vault::Vault& remote,
                             const std::optional<LocalVaultState>& record) {
    std::uint64_t serial = 0;
    std::uint32_t version = 0;
    if (local != nullptr && same_vault(*local, remote)) {
        serial = local->serial_number;
        version = local->version;
    }
    if (record && record->vault_id == remote.effective_vault_id()) {
        serial = std::max(serial, record->max_serial);
        version = std::max(version, record->format_version);
    }
    if (remote.serial_number < serial || remote.version < version) return SyncDecision::Rollback;
    return candidate;
}

bool is_prior_salt(std::string_view salt, const LocalVaultState& record) {
    const std::string_view wanted = trim_salt_padding(salt);
    return std::any_of(record.prior_salts.begin(), record.prior_salts.end(),
                       [&](const vault::WipedText& s) { return trim_salt_padding(s.view()) == wanted; });
}

bool is_pre_upgrade_payload(const EncryptedFileFormat& envelope, const LocalVaultState& record) {
    return record.pre_upgrade_payload_sha256 && *record.pre_upgrade_payload_sha256 == payload_sha256_hex(envelope);
}

// The base snapshot to merge against, or none when no merge is due.
std::optional<vault::Vault> base_for_merge(const vault::Vault& local, const vault::Vault& remote,
                                           const std::optional<LocalVaultState>& record, bool skip,
                                           const hardening::LockedKey& master_key) {
    if (skip) return std::nullopt;
    if (!same_vault(local, remote)) return std::nullopt;
    if (vault::Vault::same_content(local, remote, master_key)) return std::nullopt;
    std::optional<vault::Vault> base = read_base_snapshot(master_key, record);
    if (!base) return std::nullopt;
    if (!same_vault(*base, local)) return std::nullopt;
    // A serial of 0 comes from a vault written before serials existed: only the versions can be
    // compared then.
    const bool serials_count = base->serial_number != 0;
    if (local.version < base->version) return std::nullopt;
    if (serials_count && local.serial_number <= base->serial_number) return std::nullopt;
    if (remote.version < base->version) return std::nullopt;
    if (serials_count && remote.serial_number <= base->serial_number) return std::nullopt;
    // Both sides must have changed since the snapshot; otherwise the decision alone is right.
    if (vault::Vault::same_content(*base, local, master_key)) return std::nullopt;
    if (vault::Vault::same_content(*base, remote, master_key)) return std::nullopt;
    if (record && merge_would_roll_back(remote, local.serial_number, local.version, *record)) return std::nullopt;
    return base;
}

}  // namespace

std::string_view sync_decision_name(SyncDecision d) {
    switch (d) {
        case SyncDecision::TakeRemote:
            return "TakeRemote";
        case SyncDecision::KeepLocal:
            return "KeepLocal";
        case SyncDecision::Identical:
            return "Identical";
        case SyncDecision::Rollback:
            return "Rollback";
    }
    return {};
}

SyncDecision compare_local_remote(const vault::Vault* local, const vault::Vault* remote,
                                  const std::optional<LocalVaultState>& record) {
    if (remote == nullptr) return SyncDecision::KeepLocal;
    if (local == nullptr) return high_water_test(SyncDecision::TakeRemote, local, *remote, record);

    const auto stamps = [](const vault::Vault& v) { return std::tie(v.updated_at, v.serial_number, v.version); };
    if (stamps(*remote) > stamps(*local)) return high_water_test(SyncDecision::TakeRemote, local, *remote, record);
    if (stamps(*local) > stamps(*remote)) return local_side_wins(*local, *remote);

    if (vault::Vault::is_identical(*local, *remote)) {
        // Until the upgraded vault is uploaded, the remote still holds the old form.
        if (has_pre_upgrade_key()) return local_side_wins(*local, *remote);
        return high_water_test(SyncDecision::Identical, local, *remote, record);
    }
    if (record && is_last_synced_revision(*local, *record))
        return high_water_test(SyncDecision::TakeRemote, local, *remote, record);
    return local_side_wins(*local, *remote);
}

std::optional<Result<merge::MergeOutcome, StorageError>> merge_remote_into_local(
    const vault::Vault& local, const vault::Vault& remote, const std::optional<LocalVaultState>& record, bool skip,
    const hardening::LockedKey& master_key) {
    const std::optional<vault::Vault> base = base_for_merge(local, remote, record, skip, master_key);
    if (!base) return std::nullopt;
    return merge::merge_vaults(*base, local, remote, master_key);
}

std::optional<Result<merge::MergeOutcome, StorageError>> merge_remote_into_local(
    vault::Vault&& local, vault::Vault&& remote, const std::optional<LocalVaultState>& record, bool skip,
    const hardening::LockedKey& master_key) {
    const std::optional<vault::Vault> base = base_for_merge(local, remote, record, skip, master_key);
    if (!base) return std::nullopt;
    return merge::merge_vaults(*base, std::move(local), std::move(remote), master_key);
}

bool remote_is_rekeyed(std::span<const unsigned char> remote_bytes, std::string_view local_salt,
                       const std::optional<LocalVaultState>& record) {
    auto envelope = parse_vault_envelope(remote_bytes);
    if (!envelope.has_value()) return false;
    const std::string_view remote_salt = trim_salt_padding(envelope->salt);
    if (remote_salt != trim_salt_padding(local_salt)) return !(record && is_prior_salt(remote_salt, *record));

    std::optional<KdfParams> remote_params;
    if (auto p = envelope->effective_kdf(); p.has_value()) remote_params = *p;
    std::optional<KdfParams> local_params = storage::session_kdf_params();
    if (!local_params) local_params = read_local_kdf_params();
    const bool params_differ = remote_params && local_params && !(*remote_params == *local_params);

    std::optional<std::uint32_t> remote_format;
    if (auto f = envelope->effective_format_version(); f.has_value()) remote_format = *f;
    const std::optional<std::uint32_t> local_format = local_format_version();
    const bool formats_differ = remote_format && local_format && *remote_format != *local_format;

    if (!params_differ && !formats_differ) return false;
    return !(record && is_pre_upgrade_payload(*envelope, *record));
}

bool is_own_superseded_envelope(std::span<const unsigned char> remote_bytes,
                                const std::optional<LocalVaultState>& record) {
    if (!record) return false;
    auto envelope = parse_vault_envelope(remote_bytes);
    if (!envelope.has_value()) return false;
    return is_prior_salt(envelope->salt, *record) || is_pre_upgrade_payload(*envelope, *record);
}

}  // namespace tarnwick::storage
