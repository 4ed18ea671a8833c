// The local sync state in local_state.enc: this device's high-water marks of the vault it knows
// (serial, version, key-derivation costs) and its sync bookkeeping, sealed under a subkey of the
// master key. Owns the record, its file, STATE_LOCK and the rollback checks; it never uploads,
// never decides a sync and is never read or written in portable mode.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hardening.h"
#include "json/pull.h"
#include "json/writer.h"
#include "result.h"
#include "secret.h"
#include "storage/errors.h"
#include "storage/kdf.h"
#include "vault.h"

namespace tarnwick::storage {

// Fields in declaration and write order. Texts are wiped when the record is released.
struct LocalVaultState {
    vault::WipedText vault_id;  // effective id of the vault described
    std::uint64_t max_serial = 0;
    std::uint32_t format_version = 0;
    KdfParams kdf;
    std::vector<vault::WipedText> prior_salts;
    std::optional<vault::WipedText> last_synced_etag;
    std::optional<std::uint64_t> last_synced_serial;
    std::optional<vault::WipedText> last_synced_salt;
    std::optional<vault::WipedText> superseded_remote_etag;
    std::optional<vault::WipedText> pre_upgrade_payload_sha256;
    std::optional<vault::WipedText> google_account_email;
    std::optional<std::uint64_t> base_snapshot_serial;
    std::optional<vault::WipedText> base_snapshot_sha256;

    // Compact JSON in field order; absent options and an empty prior_salts are left out.
    void serialize(json::Writer& out) const;
    Result<SecretBytes, json::Error> to_json() const;

    friend bool operator==(const LocalVaultState&, const LocalVaultState&) = default;
};

// Keys in any order, unknown keys ignored; a missing required key, a duplicate or a wrongly typed
// value fails. kdf is taken as written, without a bounds check.
Result<LocalVaultState, json::Error> parse_local_state(std::span<const unsigned char> bytes);

// What the local sync state records about the base snapshot file.
struct SnapshotFacts {
    std::uint64_t serial = 0;  // serial_number of the vault in the snapshot
    std::string sha256;        // lower-case hex SHA-256 of the whole file

    friend bool operator==(const SnapshotFacts&, const SnapshotFacts&) = default;
};

// STATE_LOCK: held by every read-modify-write of local_state.enc, from the read to the write. It
// may be held while an atomic write takes its own lock, never the other way round. Not
// recursive: no operation here calls another that takes it while holding it.
[[nodiscard]] std::unique_lock<std::mutex> lock_file_mutex();

// None in portable mode, and for a missing, damaged, foreign-key or unparsable file.
std::optional<LocalVaultState> read_local_state(const hardening::LockedKey& master_key);
// Seals and replaces local_state.enc; succeeds without writing in portable mode.
Result<void, StorageError> write_local_state(const LocalVaultState& state, const hardening::LockedKey& master_key);

// The high-water rule: for the same vault each mark rises to the vault's value and never falls;
// an ETag (an empty one too) records a sync with the given snapshot facts. Another vault's record,
// or none, is replaced by a fresh one. Takes no lock: the callers hold STATE_LOCK.
Result<LocalVaultState, StorageError> advance_local_state(const vault::Vault& v, const hardening::LockedKey& master_key,
                                                          std::optional<std::string_view> etag,
                                                          std::optional<SnapshotFacts> snapshot);

// After a local save: advance without an ETag. A failure leaves the WARN audit line
// "Could not update local anti-rollback state" and is returned for callers that want it.
Result<LocalVaultState, StorageError> record_saved_revision(const vault::Vault& v,
                                                            const hardening::LockedKey& master_key);
// After the local vault came to match the Drive copy with this ETag: writes a new base snapshot
// and records it with the sync. An empty ETag records only a save.
Result<LocalVaultState, StorageError> record_synced_revision(const vault::Vault& v,
                                                             const hardening::LockedKey& master_key,
                                                             std::string_view etag);
// After the user accepted a vault below the marks (or one re-keyed elsewhere): the marks are reset
// to that vault. With a non-empty ETag a new snapshot is written; otherwise the snapshot file is
// deleted.
Result<LocalVaultState, StorageError> rebaseline_local_state(const vault::Vault& v,
                                                             const hardening::LockedKey& master_key,
                                                             std::optional<std::string_view> etag);
// After the user kept the local vault over a remote revision flagged as a rollback: that revision's
// ETag is remembered as superseded and the snapshot file is deleted.
Result<LocalVaultState, StorageError> rebaseline_local_state_without_snapshot(const vault::Vault& v,
                                                                              const hardening::LockedKey& master_key,
                                                                              std::string_view superseded_etag);

// Records the trimmed e-mail (empty or none clears it). Without a record, one is started from the
// local vault file first.
Result<void, StorageError> record_account_email(const hardening::LockedKey& master_key,
                                                std::optional<std::string_view> email);
std::optional<std::string> local_state_account_email(const hardening::LockedKey& master_key);

// Whether v is exactly the revision last synced: same vault, serial and salt (trailing "=" aside).
bool is_last_synced_revision(const vault::Vault& v, const LocalVaultState& state);
// Whether merging the remote into the local vault would go below what this device has recorded.
bool merge_would_roll_back(const vault::Vault& remote, std::uint64_t local_serial, std::uint32_t local_version,
                           const LocalVaultState& state);

}  // namespace tarnwick::storage
