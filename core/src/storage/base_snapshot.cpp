/*
 * Keeps a sealed local copy of a synced vault that can later serve as the common ancestor of a
 * merge. Writing turns the vault into JSON, seals it under a subkey of the master key, replaces
 * the file and then notes its serial and hash in the local state. Reading runs the other way and
 * checks the opened file against those notes, so file and state have to change together, under one
 * lock. When the master key changes, the copy is opened with the old key, its entry passwords are
 * rewrapped and it is written under the new one, or dropped if that fails.
 */
#include "storage/base_snapshot.h"

#include <system_error>
#include <utility>

#include "byte_text.h"
#include "drive/paths.h"
#include "fsutil.h"
#include "storage/envelope.h"
#include "storage/open.h"
#include "storage/save.h"
#include "storage/seal.h"
#include "storage/vault_payload.h"

namespace tarnwick::storage {

namespace {

// The label doubles as associated data, so a blob sealed for any other purpose under a key that
// happened to match could still never open as a snapshot.
std::span<const unsigned char> snapshot_aad() { return byte_text::as_bytes(label::kBaseSnapshot); }

// Existence alone counts as present here; whether the file opens or matches the local state is
// left to the reader.
bool nothing_to_ensure() {
    return drive::is_portable_mode() || fsutil::entry_exists(base_snapshot_path()) || !drive::vault_location_writable();
}

// The recorded facts go along with the file. They are cleared through new_key, so the local state
// must already be readable under that key; otherwise it stays as it was.
void drop_snapshot(const hardening::LockedKey& new_key) {
    (void)fsutil::secure_delete(base_snapshot_path());
    clear_base_snapshot_state(new_key);
}

}  // namespace

std::filesystem::path base_snapshot_path() { return drive::data_dir() / drive::kBaseSnapshotFile; }

// An empty optional is a success that wrote nothing, as in portable mode; callers must not record
// facts for it.
Result<std::optional<SnapshotFacts>, StorageError> write_base_snapshot(const vault::Vault& v,
                                                                       const hardening::LockedKey& master_key) {
    if (drive::is_portable_mode()) return std::optional<SnapshotFacts>{};
    // The reader applies the same depth limit, so a vault nested too deeply is refused here
    // instead of becoming a file that cannot be read back.
    if (auto depth = vault::check_nesting_depth(v.root); !depth.has_value())
        return fail(vault_error_to_format(depth.error()));
    const SecretBytes json_text = TRY(serialize_vault_json(v));
    const hardening::SharedKey key = derive_subkey(master_key.bytes(), label::kBaseSnapshot);
    auto blob = seal_blob(json_text.span(), key->bytes(), snapshot_aad());
    if (!blob.has_value()) return fail(StorageError::from(blob.error()));
    // The hash covers the sealed bytes, not the JSON, so it can be compared with the file exactly
    // as it lies on disk.
    SnapshotFacts facts{v.serial_number, sha256_hex(*blob)};
    if (auto written = fsutil::write_atomic(base_snapshot_path(), *blob); !written.has_value())
        return fail(StorageError::from(std::move(written.error())));
    return std::optional<SnapshotFacts>(std::move(facts));
}

// Every failure comes back as nullopt, so a caller cannot tell a missing snapshot from a refused
// one.
std::optional<vault::Vault> read_base_snapshot(const hardening::LockedKey& master_key,
                                               const std::optional<LocalVaultState>& state) {
    if (drive::is_portable_mode()) return std::nullopt;
    auto bytes = read_vault_file(base_snapshot_path());
    if (!bytes.has_value()) return std::nullopt;
    const hardening::SharedKey key = derive_subkey(master_key.bytes(), label::kBaseSnapshot);
    auto plain = open_blob(bytes->span(), key->bytes(), snapshot_aad());
    if (!plain.has_value()) return std::nullopt;
    auto snapshot = parse_vault(plain->span());
    if (!snapshot.has_value()) return std::nullopt;
    if (!vault::check_nesting_depth(snapshot->root).has_value()) return std::nullopt;

    // A file that opens but is not the one the bookkeeping names (an older snapshot put back, or
    // one left over from before a failed write) must never become the merge ancestor.
    if (state && state->vault_id == snapshot->effective_vault_id()) {
        // Each recorded fact is optional, and an absent one skips just its own check. With no
        // state, or a state for another vault, none of the three checks runs.
        if (state->base_snapshot_sha256 && !(*state->base_snapshot_sha256 == sha256_hex(bytes->span())))
            return std::nullopt;
        if (state->base_snapshot_serial && *state->base_snapshot_serial != snapshot->serial_number) return std::nullopt;
        // With a last synced serial of 12, a snapshot at 11 is refused while 12 or 13 passes.
        if (state->last_synced_serial && snapshot->serial_number < *state->last_synced_serial) return std::nullopt;
    }
    return std::move(snapshot).value();
}

bool base_snapshot_opens_with(const hardening::LockedKey& master_key) {
    auto bytes = read_vault_file(base_snapshot_path());
    if (!bytes.has_value()) return false;
    const hardening::SharedKey key = derive_subkey(master_key.bytes(), label::kBaseSnapshot);
    return open_blob(bytes->span(), key->bytes(), snapshot_aad()).has_value();
}

Result<void, StorageError> write_base_snapshot_recorded(const vault::Vault& v, const hardening::LockedKey& master_key) {
    // Held from the file write through the state update, so that another holder of this lock does
    // not see a new file beside old facts.
    const auto lock = lock_file_mutex();
    const std::optional<SnapshotFacts> facts = TRY(write_base_snapshot(v, master_key));
    if (!facts) return {};
    std::optional<LocalVaultState> s = read_local_state(master_key);
    // With no state for this vault the snapshot stays written but unrecorded, and the call still
    // succeeds.
    if (!s || !(s->vault_id == v.effective_vault_id())) return {};
    s->base_snapshot_serial = facts->serial;
    s->base_snapshot_sha256 = vault::WipedText(facts->sha256);
    (void)write_local_state(*s, master_key);
    return {};
}

void clear_base_snapshot_state(const hardening::LockedKey& master_key) {
    const auto lock = lock_file_mutex();
    std::optional<LocalVaultState> s = read_local_state(master_key);
    if (!s) return;
    s->base_snapshot_serial.reset();
    s->base_snapshot_sha256.reset();
    (void)write_local_state(*s, master_key);
}

// old_state must be the state as it stood under old_key, since its serial and hash are what the
// old file is checked against.
void rekey_base_snapshot(const hardening::LockedKey& old_key, const hardening::LockedKey& new_key,
                         std::optional<std::string_view> new_salt, const std::optional<LocalVaultState>& old_state) {
    if (drive::is_portable_mode() || !fsutil::entry_exists(base_snapshot_path())) return;
    std::optional<vault::Vault> snapshot = read_base_snapshot(old_key, old_state);
    // A snapshot that cannot be carried over is removed, because the new key would not open it.
    if (!snapshot) return drop_snapshot(new_key);

    if (!reseal_vault_copy(*snapshot, old_key, new_key, new_salt).has_value()) return drop_snapshot(new_key);
    if (!write_base_snapshot_recorded(*snapshot, new_key).has_value()) drop_snapshot(new_key);
}

void ensure_base_snapshot(const vault::Vault& v, const hardening::LockedKey& master_key) {
    if (nothing_to_ensure()) return;
    auto bytes = read_vault_file(drive::local_vault_path());
    if (!bytes.has_value()) return;
    ensure_base_snapshot_from_bytes(bytes->span(), v, master_key);
}

// The envelope is only consulted for its sync markers; what gets written is v, so the caller must
// pass the vault those bytes hold.
void ensure_base_snapshot_from_bytes(std::span<const unsigned char> envelope_bytes, const vault::Vault& v,
                                     const hardening::LockedKey& master_key) {
    if (nothing_to_ensure()) return;
    auto env = parse_envelope(envelope_bytes);
    if (!env.has_value()) return;
    // Only a file that is exactly what the Drive copy held can serve as the common ancestor.
    if (env->unsynced_changes == true) return;
    if (!env->etag || env->etag->empty()) return;
    if (env->format_version != 4u || v.version < 4) return;
    if (std::optional<LocalVaultState> s = read_local_state(master_key); s && s->vault_id == v.effective_vault_id()) {
        // A vault behind the highest recorded serial is not taken as ancestor: with max_serial 20,
        // serial 19 is turned away and 20 accepted.
        if (v.serial_number < s->max_serial || s->superseded_remote_etag) return;
    }
    (void)write_base_snapshot_recorded(v, master_key);
}

// Changes v in place. After an error some entries may already be under the new key, so the caller
// should discard the copy.
Result<void, StorageError> reseal_vault_copy(vault::Vault& v, const hardening::LockedKey& old_key,
                                             const hardening::LockedKey& new_key,
                                             std::optional<std::string_view> new_salt) {
    const hardening::SharedKey old_entry_key = v.entry_key(old_key);
    const hardening::SharedKey new_entry_key = derive_subkey(new_key.bytes(), label::kEntryPassword);
    std::size_t unopened = 0;
    if (auto rewrapped = rewrap_entry_passwords(v.root, *old_entry_key, *new_entry_key, unopened);
        !rewrapped.has_value())
        return rewrapped;
    if (new_salt) v.salt = *new_salt;
    // Versions below 4 are raised and later ones kept: 2 becomes 4, 5 stays 5.
    if (v.version < 4) v.version = 4;
    return {};
}

// Walks the folder tree depth first. An entry that does not decode or open keeps its old text and
// adds to failures, which is never reset here: one in the root and two in a subfolder give 3. Only
// a sealing error stops the walk.
Result<void, StorageError> rewrap_entry_passwords(vault::Folder& folder, const hardening::LockedKey& old_entry_key,
                                                  const hardening::LockedKey& new_entry_key, std::size_t& failures) {
    for (vault::PasswordEntry& e : folder.entries) {
        const std::optional<std::vector<unsigned char>> blob = decode_payload_b64(e.encrypted_password_b64);
        if (!blob) {
            ++failures;
            continue;
        }
        auto plain = open_blob(*blob, old_entry_key.bytes());
        if (!plain.has_value()) {
            ++failures;
            continue;
        }
        auto resealed = seal_blob(plain->span(), new_entry_key.bytes());
        if (!resealed.has_value()) return fail(StorageError::from(resealed.error()));
        e.encrypted_password_b64 = encode_payload_b64(*resealed);
    }
    for (vault::Folder& sub : folder.subfolders) {
        auto inner = rewrap_entry_passwords(sub, old_entry_key, new_entry_key, failures);
        if (!inner.has_value()) return inner;
    }
    return {};
}

}  // namespace tarnwick::storage
