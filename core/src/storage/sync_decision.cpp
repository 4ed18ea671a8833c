#include "storage/sync_decision.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "drive/paths.h"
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

bool same_password(const vault::PasswordEntry& a, const hardening::LockedKey& key_a, const vault::PasswordEntry& b,
                   const hardening::LockedKey& key_b) {
    if (a.encrypted_password_b64 == b.encrypted_password_b64) return true;
    const std::optional<SecretString> pa = a.decrypt_password(key_a);
    const std::optional<SecretString> pb = b.decrypt_password(key_b);
    return pa.has_value() && pb.has_value() && *pa == *pb;
}

// An entry the side holds otherwise than the base, edited no later than the base's version: an
// edit made after the base would carry a later time, so this is an older version of the entry.
bool holds_older_entry(const vault::Vault& base, const vault::Vault& side, const hardening::LockedKey& master_key) {
    std::unordered_map<std::string_view, const vault::PasswordEntry*> in_base;
    const std::vector<const vault::PasswordEntry*> base_entries = base.root.all_entries();
    in_base.reserve(base_entries.size());
    for (const vault::PasswordEntry* e : base_entries) in_base.emplace(e->id, e);
    const hardening::SharedKey base_key = base.entry_key(master_key);
    const hardening::SharedKey side_key = side.entry_key(master_key);
    for (const vault::PasswordEntry* e : side.root.all_entries()) {
        const auto it = in_base.find(e->id);
        if (it == in_base.end() || e->last_modified > it->second->last_modified) continue;
        const vault::PasswordEntry& b = *it->second;
        const bool same = e->title == b.title && e->username == b.username && e->url == b.url && e->notes == b.notes &&
                          same_password(*e, *side_key, b, *base_key);
        if (!same) return true;
    }
    return false;
}

// A copy that changed since the base without descending from it (a cloud copy rolled back, then
// perhaps written over by a device that never saw the base). A descendant's every change raises
// its serial and its updated_at above the base's, and each entry it edits gets a later time; a
// copy that differs from the base while not above it, or holds an entry older than the base's,
// went another way. A base from before serials existed is judged by the times alone.
bool forked_from(const vault::Vault& base, const vault::Vault& side, bool unchanged,
                 const hardening::LockedKey& master_key) {
    if (unchanged) return false;
    if (base.serial_number != 0 && side.serial_number <= base.serial_number) return true;
    if (side.updated_at <= base.updated_at) return true;
    return holds_older_entry(base, side, master_key);
}

bool base_usable(const vault::Vault* base, const vault::Vault& local, const vault::Vault& remote) {
    return base != nullptr && same_vault(*base, local) && local.version >= base->version &&
           remote.version >= base->version;
}

}  // namespace

std::string_view merge_plan_name(MergePlan p) {
    switch (p) {
        case MergePlan::None:
            return "None";
        case MergePlan::ThreeWay:
            return "ThreeWay";
        case MergePlan::WithoutAncestor:
            return "WithoutAncestor";
    }
    return {};
}

MergePlan plan_merge(const vault::Vault* base, const vault::Vault& local, const vault::Vault& remote,
                     const std::optional<LocalVaultState>& record, bool skip, const hardening::LockedKey& master_key) {
    if (skip) return MergePlan::None;
    if (!same_vault(local, remote)) return MergePlan::None;
    if (vault::Vault::same_content(local, remote, master_key)) return MergePlan::None;
    // A copy below what this device last synced is a rollback: the decision warns about it.
    if (record && merge_would_roll_back(remote, local.serial_number, local.version, *record)) return MergePlan::None;

    if (base_usable(base, local, remote)) {
        const bool local_unchanged = vault::Vault::same_content(*base, local, master_key);
        const bool remote_unchanged = vault::Vault::same_content(*base, remote, master_key);
        // Against the wrong ancestor the three-way rules would read what the fork lacks as
        // deletions and old values as edits; without one nothing is lost.
        if (forked_from(*base, remote, remote_unchanged, master_key) ||
            forked_from(*base, local, local_unchanged, master_key))
            return MergePlan::WithoutAncestor;
        // One side as the base left it: the other side's content is the answer. The decision goes
        // by the stamps, which edits that cancel out (an entry added, then deleted) still raise:
        // where it would keep the unchanged side, the merge gives the changed one instead.
        if (local_unchanged || remote_unchanged) {
            const SyncDecision wanted = local_unchanged ? SyncDecision::TakeRemote : SyncDecision::KeepLocal;
            if (compare_local_remote(&local, &remote, record) == wanted) return MergePlan::None;
        }
        return MergePlan::ThreeWay;
    }

    // No ancestor to go by. Portable mode keeps no sync state at all, so nothing there tells a
    // fork from an update: the stamps decide, as they always have there.
    if (drive::is_portable_mode()) return MergePlan::None;
    if (record && is_last_synced_revision(local, *record)) {
        // The local vault is what this device last synced. A remote above that revision is its
        // descendant and may simply be taken; one at or below it that differs went another way.
        const bool above = record->last_synced_serial && remote.serial_number > *record->last_synced_serial;
        if (above) return MergePlan::None;
    }
    return MergePlan::WithoutAncestor;
}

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

SyncDecision decide_unmerged(const vault::Vault& local, const vault::Vault& remote,
                             const std::optional<LocalVaultState>& record, const hardening::LockedKey& master_key) {
    const SyncDecision d = compare_local_remote(&local, &remote, record);
    if (d != SyncDecision::KeepLocal || !record || !record->last_synced_serial) return d;
    if (!same_vault(local, remote) || !(remote.effective_vault_id() == record->vault_id)) return d;
    if (remote.serial_number >= *record->last_synced_serial) return d;
    if (vault::Vault::same_content(local, remote, master_key)) return d;
    const std::optional<vault::Vault> base = read_base_snapshot(master_key, record);
    if (base && same_vault(*base, remote) && vault::Vault::same_content(*base, remote, master_key)) return d;
    return SyncDecision::Rollback;
}

std::optional<Result<merge::MergeOutcome, StorageError>> merge_remote_into_local(
    const vault::Vault& local, const vault::Vault& remote, const std::optional<LocalVaultState>& record, bool skip,
    const hardening::LockedKey& master_key) {
    if (skip || !same_vault(local, remote)) return std::nullopt;
    const std::optional<vault::Vault> base = read_base_snapshot(master_key, record);
    const MergePlan plan = plan_merge(base ? &*base : nullptr, local, remote, record, skip, master_key);
    if (plan == MergePlan::None) return std::nullopt;
    if (plan == MergePlan::ThreeWay) return merge::merge_vaults(*base, local, remote, master_key);
    return merge::merge_without_ancestor(local, remote, master_key);
}

std::optional<Result<merge::MergeOutcome, StorageError>> merge_remote_into_local(
    vault::Vault&& local, vault::Vault&& remote, const std::optional<LocalVaultState>& record, bool skip,
    const hardening::LockedKey& master_key) {
    if (skip || !same_vault(local, remote)) return std::nullopt;
    const std::optional<vault::Vault> base = read_base_snapshot(master_key, record);
    const MergePlan plan = plan_merge(base ? &*base : nullptr, local, remote, record, skip, master_key);
    if (plan == MergePlan::None) return std::nullopt;
    if (plan == MergePlan::ThreeWay) return merge::merge_vaults(*base, std::move(local), std::move(remote), master_key);
    return merge::merge_without_ancestor(std::move(local), std::move(remote), master_key);
}

bool remote_is_rekeyed(std::span<const unsigned char> remote_bytes, std::string_view local_salt,
                       const std::optional<LocalVaultState>& record) {
    auto envelope = parse_vault_envelope(remote_bytes);
    if (!envelope.has_value()) return false;
    const std::string_view remote_salt = trim_salt_padding(envelope->salt);
    if (remote_salt != trim_salt_padding(local_salt)) return !(record && is_prior_salt(remote_salt, *record));

    std::optional<KdfParams> remote_params;
    if (auto p = envelope->effective_kdf(); p.has_value()) remote_params = *p;
    std::optional<KdfParams> local_params = core::session_kdf_params();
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
