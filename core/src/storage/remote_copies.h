// The copies of the vault that sync keeps beside local_vault.enc: the pending remote awaiting the
// user's decision, the encrypted conflict backups (newest five) and the version-tag sidecar; and
// the envelope edits sync makes to local_vault.enc. Staging never touches local_vault.enc, and
// nothing here decides a sync.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hardening.h"
#include "result.h"
#include "secret.h"
#include "storage/errors.h"
#include "vault.h"

namespace tarnwick::storage {

inline constexpr std::size_t kKeptConflictBackups = 5;

// The vault file's path with its extension replaced by "etag".
std::filesystem::path etag_sidecar_path(const std::filesystem::path& vault_file);

// Whether a directory entry's name marks a conflict backup: valid UTF-8 beginning with
// "local_vault.enc.conflict-".
bool is_conflict_backup_name(std::string_view name);

// Keeps the bytes as local_vault.enc.conflict-{seconds}-{n}, unless an existing backup holds the
// same bytes (then that one's path is the answer and nothing is written or logged). Afterwards at
// most five backups remain: the one just written and the newest others by their numbers.
Result<std::filesystem::path, StorageError> save_conflict_backup(std::span<const unsigned char> envelope_bytes);

// Conflict backups in dir in ascending path order; empty when dir cannot be read.
std::vector<std::filesystem::path> list_conflict_backups(const std::filesystem::path& dir);

// Stages a remote that did not open with the current key, as downloaded apart from its etag (set
// to the given one) and the two local flags (removed). Logs REMOTE REKEYED.
Result<void, StorageError> stage_rekeyed_remote(std::span<const unsigned char> remote_bytes, std::string_view etag);

// Stages a remote below the high-water marks in a form that opens with the current master key,
// converted to format 4 when it was older. Logs ROLLBACK DETECTED.
Result<void, StorageError> stage_rollback_remote(std::span<const unsigned char> remote_bytes,
                                                 const vault::Vault& remote, std::string_view etag, bool reencrypt,
                                                 const hardening::LockedKey& master_key);

// The local copy of an accepted remote vault as envelope JSON. With reencrypt, a new envelope
// sealed under the master key and marked unsynced (outside portable mode); otherwise the source
// envelope with the vault's salt, the ETag when non-empty, and without the two local flags (source
// bytes that do not parse come back unchanged).
Result<SecretBytes, StorageError> build_envelope_json(std::span<const unsigned char> source_bytes,
                                                      const vault::Vault& v, std::string_view etag, bool reencrypt,
                                                      const hardening::LockedKey& master_key);

// Marks the vault file for upload over the remote revision with this ETag and writes the sidecar.
// An empty ETag does nothing; every write failure is ignored.
void record_remote_etag(const std::filesystem::path& vault_file, std::string_view etag);

std::optional<std::string> read_local_etag();
// True while the pre-upgrade key is retained, or when local_vault.enc carries unsynced changes.
bool has_pending_upload();
// The envelope format of local_vault.enc (2, 3 or 4), or none when unreadable or unsupported.
std::optional<std::uint32_t> local_format_version();

}  // namespace tarnwick::storage
