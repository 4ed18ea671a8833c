/*
 * Writes the encrypted copies that sync leaves beside the local vault and answers questions about
 * the local one from its envelope. Both staging functions run in the same order: back up the
 * downloaded bytes, prepare the text, write the pending file, then log. Rollback staging gets its
 * text from build_envelope_json, which either seals the vault anew or edits the downloaded
 * envelope. The readers at the end parse the vault file afresh on each call, so they see whatever
 * the last write left there. The state held here is the backup counter; the pre-upgrade record is
 * consulted through its own functions.
 */
#include "storage/remote_copies.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <system_error>
#include <tuple>
#include <utility>

#include "byte_text.h"
#include "core/audit_log.h"
#include "core/paths.h"
#include "fsutil.h"
#include "path_text.h"
#include "storage/base_snapshot.h"
#include "storage/envelope.h"
#include "storage/kdf.h"
#include "storage/open.h"
#include "storage/pre_upgrade_key.h"
#include "storage/save.h"
#include "storage/seal.h"
#include "utf8.h"

namespace tarnwick::storage {

namespace {

namespace fs = std::filesystem;

// Process-wide; with the seconds it keeps two backups made within one second apart.
std::atomic<std::uint64_t> g_backup_counter{0};

// Compares cheapest first: file type, then size, and the content is read only when the sizes
// agree. Any error counts as different, so the caller writes a new backup rather than relying on a
// file it could not read.
bool same_file_content(const fs::path& p, std::span<const unsigned char> bytes) {
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link is not taken for a backup even when
    // its target holds the same bytes.
    if (!fs::is_regular_file(fs::symlink_status(p, ec)) || ec) return false;
    const std::uintmax_t size = fs::file_size(p, ec);
    if (ec || size != bytes.size()) return false;
    auto content = read_vault_file(p);
    // The size is checked again because the file may have changed since file_size. The empty case
    // skips memcmp, which must not be given a null pointer even for zero bytes.
    return content.has_value() && content->size() == bytes.size() &&
           (bytes.empty() || std::memcmp(content->data(), bytes.data(), bytes.size()) == 0);
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be digits that fit 64 bits: "12x" stops before the end, and a larger
    // number sets ec.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// How pruning orders backups: by the seconds and counter in the name, as numbers (text order puts
// "-10" before "-9"). Names without those numbers count as the oldest.
struct BackupAge {
    bool numbered = false;
    std::uint64_t seconds = 0;
    std::uint64_t counter = 0;
    fs::path path;

    // std::tie holds references, so the tuple must not outlive this object. false sorts before
    // true, which puts unnumbered names first, and the path breaks ties.
    auto key() const { return std::tie(numbered, seconds, counter, path); }
    friend bool operator<(const BackupAge& a, const BackupAge& b) { return a.key() < b.key(); }
};

// The name must begin with the backup prefix, as list_conflict_backups ensures; substr throws on a
// name shorter than that. After the prefix, "1700000000-12" gives seconds 1700000000 and counter
// 12, while "1700000000-12-3" stays unnumbered because "12-3" is not a number.
BackupAge age_of(const fs::path& p) {
    BackupAge age{false, 0, 0, p};
    const std::string name = path_text::to_utf8(p.filename());
    const std::string_view rest = std::string_view(name).substr(core::kConflictBackupPrefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return age;
    const auto seconds = parse_decimal(rest.substr(0, dash));
    const auto counter = parse_decimal(rest.substr(dash + 1));
    if (!seconds || !counter) return age;
    return {true, *seconds, *counter, p};
}

void prune_conflict_backups(const fs::path& dir, const fs::path& written) {
    std::vector<BackupAge> others;
    for (const fs::path& p : list_conflict_backups(dir))
        if (p != written) others.push_back(age_of(p));
    // The backup just written is always among those kept: it holds what this sync is replacing.
    if (others.size() + 1 <= kKeptConflictBackups) return;
    std::sort(others.begin(), others.end());
    // The written file counts towards the limit without being in the list. With five kept and six
    // others, 6 + 1 - 5 = 2, so the two oldest go. A failed deletion is ignored and does not fail
    // the backup.
    const std::size_t excess = others.size() + 1 - kKeptConflictBackups;
    for (std::size_t i = 0; i < excess; ++i) (void)fsutil::secure_delete(others[i].path);
}

Result<void, StorageError> write_pending(std::span<const unsigned char> bytes) {
    if (auto written = fsutil::write_atomic(core::pending_remote_path(), bytes); !written.has_value())
        return fail(StorageError::from(std::move(written.error())));
    return {};
}

Result<SecretBytes, StorageError> envelope_text(const EncryptedFileFormat& envelope) {
    auto text = envelope_to_json(envelope);
    if (!text.has_value()) return fail(StorageError::format("Wrapper serialization failed: " + text.error().message));
    return std::move(text).value();
}

std::optional<EncryptedFileFormat> read_local_envelope() {
    auto bytes = read_vault_file(core::local_vault_path());
    if (!bytes.has_value()) return std::nullopt;
    auto envelope = parse_envelope(bytes->span());
    if (!envelope.has_value()) return std::nullopt;
    return std::move(envelope).value();
}

}  // namespace

fs::path etag_sidecar_path(const fs::path& vault_file) {
    fs::path p = vault_file;
    p.replace_extension("etag");
    return p;
}

bool is_conflict_backup_name(std::string_view name) {
    return utf8::is_valid(name) && name.starts_with(core::kConflictBackupPrefix);
}

std::vector<fs::path> list_conflict_backups(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (is_conflict_backup_name(path_text::to_utf8(it->path().filename()))) out.push_back(it->path());
    // A listing that breaks off midway gives nothing instead of a partial list, so pruning then
    // deletes nothing.
    if (ec) return {};
    std::sort(out.begin(), out.end());
    return out;
}

Result<fs::path, StorageError> save_conflict_backup(std::span<const unsigned char> envelope_bytes) {
    const fs::path dir = core::local_vault_path().parent_path();
    const std::vector<fs::path> existing = list_conflict_backups(dir);
    for (auto it = existing.rbegin(); it != existing.rend(); ++it)
        if (same_file_content(*it, envelope_bytes)) return *it;

    const std::uint64_t seconds = vault::now_unix_seconds();
    // fetch_add hands each caller in this process a different number, even when threads save at
    // the same moment. The count restarts at zero with the process, so the seconds lead the name.
    const std::uint64_t n = g_backup_counter.fetch_add(1);
    const fs::path path =
        dir / (std::string(core::kConflictBackupPrefix) + std::to_string(seconds) + "-" + std::to_string(n));
    // Written before pruning, so a failed write leaves the existing backups untouched.
    if (auto written = fsutil::write_atomic(path, envelope_bytes); !written.has_value())
        return fail(StorageError::from(std::move(written.error())));
    prune_conflict_backups(dir, path);
    core::append_audit_log(core::kAuditInfo, "Saved encrypted sync conflict backup", false);
    return path;
}

// A failed backup does not stop the staging. When the bytes do not parse, or the edited envelope
// does not serialize, the download is staged unchanged.
Result<void, StorageError> stage_rekeyed_remote(std::span<const unsigned char> remote_bytes, std::string_view etag) {
    (void)save_conflict_backup(remote_bytes);
    std::optional<SecretBytes> edited;
    if (auto envelope = parse_envelope(remote_bytes); envelope.has_value()) {
        envelope->hide_portable_warning.reset();
        envelope->unsynced_changes.reset();
        if (!etag.empty()) envelope->etag = std::string(etag);
        if (auto text = envelope_to_json(*envelope); text.has_value()) edited = std::move(text).value();
    }
    if (auto done = write_pending(edited ? edited->span() : remote_bytes); !done.has_value())
        return fail(std::move(done.error()));
    core::append_audit_log(
        core::kAuditSecurity,
        "REMOTE REKEYED - cloud vault was re-keyed or replaced on another device; awaiting user decision", true);
    return {};
}

Result<void, StorageError> stage_rollback_remote(std::span<const unsigned char> remote_bytes,
                                                 const vault::Vault& remote, std::string_view etag, bool reencrypt,
                                                 const hardening::LockedKey& master_key) {
    (void)save_conflict_backup(remote_bytes);
    std::optional<std::uint32_t> format;
    bool unknown_format = true;  // unparsable, or a format outside 2..4
    if (auto envelope = parse_envelope(remote_bytes); envelope.has_value()) {
        format = envelope->format_version;
        // An envelope that parses but has no format number is not unknown: it leaves this false
        // and is converted below, like formats 2 and 3.
        unknown_format = format && (*format < 2 || *format > 4);
    }

    SecretBytes text;
    // Three cases. Re-encryption seals the vault at its own version. A version 4 vault in a format
    // 4 or unknown envelope keeps its payload. The rest, such as a version 3 vault or a format 3
    // envelope, is converted.
    if (reencrypt) {
        text = TRY(build_envelope_json(remote_bytes, remote, etag, true, master_key));
    } else if (remote.version >= 4 && (unknown_format || format == 4u)) {
        text = TRY(build_envelope_json(remote_bytes, remote, etag, false, master_key));
    } else {
        // An older remote is staged in format 4, so that accepting it later writes a current vault.
        vault::Vault converted = remote;
        // Taken from the unconverted remote, whose entry passwords are still wrapped under this
        // key; the rewrap needs both keys at once.
        const hardening::SharedKey old_entry_key = remote.entry_key(master_key);
        const hardening::SharedKey new_entry_key = derive_subkey(master_key.bytes(), label::kEntryPassword);
        std::size_t unopened = 0;
        if (auto done = rewrap_entry_passwords(converted.root, *old_entry_key, *new_entry_key, unopened);
            !done.has_value())
            return fail(std::move(done.error()));
        // Must precede the sealing: seal_vault_payload picks its key and format by version, and at
        // 3 or below it would seal under the master key directly.
        converted.version = 4;
        // Re-encryption is required here, since the payload in the source bytes still holds the
        // unconverted vault.
        text = TRY(build_envelope_json(remote_bytes, converted, etag, true, master_key));
    }
    if (auto done = write_pending(text.span()); !done.has_value()) return fail(std::move(done.error()));
    core::append_audit_log(
        core::kAuditSecurity,
        "ROLLBACK DETECTED - remote vault has lower serial_number or format version than local high-water mark", true);
    return {};
}

// With reencrypt the source bytes are not used at all; without it the payload is carried over as
// it stands and the master key is not used.
Result<SecretBytes, StorageError> build_envelope_json(std::span<const unsigned char> source_bytes,
                                                      const vault::Vault& v, std::string_view etag, bool reencrypt,
                                                      const hardening::LockedKey& master_key) {
    if (reencrypt) {
        const SecretBytes vault_json = TRY(serialize_vault_json(v));
        const KdfParams params = storage::session_kdf_params().value_or(KdfParams::recommended());
        // For version 4 the salt and parameters are bound in as associated data, so the envelope
        // below must record exactly the values passed here or the payload will not open.
        const SealedPayload sealed =
            TRY(seal_vault_payload(vault_json.span(), master_key, v.salt.view(), params, v.version));
        EncryptedFileFormat envelope;
        envelope.format_version = sealed.format_version;
        envelope.salt = std::string(v.salt.view());
        envelope.payload_b64 = sealed.payload_b64;
        if (!etag.empty()) envelope.etag = std::string(etag);
        envelope.kdf = params;
        if (core::keeps_sync_state()) envelope.unsynced_changes = true;
        return envelope_text(envelope);
    }
    auto parsed = parse_envelope(source_bytes);
    if (!parsed.has_value()) return secret_bytes(source_bytes);
    EncryptedFileFormat envelope = std::move(parsed).value();
    envelope.salt = std::string(v.salt.view());
    // An empty tag leaves the one already in the source envelope.
    if (!etag.empty()) envelope.etag = std::string(etag);
    envelope.hide_portable_warning.reset();
    envelope.unsynced_changes.reset();
    return envelope_text(envelope);
}

// The envelope and the sidecar are written separately: a vault file that cannot be read or parsed
// is left alone, yet the sidecar is still written.
void record_remote_etag(const fs::path& vault_file, std::string_view etag) {
    if (etag.empty()) return;
    if (auto bytes = read_vault_file(vault_file); bytes.has_value()) {
        if (auto envelope = parse_envelope(bytes->span()); envelope.has_value()) {
            envelope->etag = std::string(etag);
            if (!core::keeps_sync_state())
                envelope->unsynced_changes.reset();
            else
                envelope->unsynced_changes = true;
            if (auto text = envelope_to_json(*envelope); text.has_value())
                (void)fsutil::write_atomic(vault_file, text->span());
        }
    }
    (void)fsutil::write_atomic(etag_sidecar_path(vault_file), byte_text::as_bytes(etag));
}

// None means either that the envelope could not be read or that it carries no tag. The sidecar is
// not consulted.
std::optional<std::string> read_local_etag() {
    std::optional<EncryptedFileFormat> envelope = read_local_envelope();
    if (!envelope) return std::nullopt;
    return envelope->etag;
}

bool has_pending_upload() {
    if (has_pre_upgrade_key()) return true;
    const std::optional<EncryptedFileFormat> envelope = read_local_envelope();
    // A missing flag compares unequal to true, so it counts as nothing to upload, as does an
    // unreadable file.
    return envelope && envelope->unsynced_changes == true;
}

std::optional<std::uint32_t> local_format_version() {
    const std::optional<EncryptedFileFormat> envelope = read_local_envelope();
    if (!envelope) return std::nullopt;
    if (envelope->format_version) {
        const std::uint32_t v = *envelope->format_version;
        if (v >= 2 && v <= 4) return v;
        return std::nullopt;
    }
    // Without a format number the KDF record decides: present means 3, absent means 2. Saving a
    // vault of version 3 or below removes the number but writes the record, so such a file reads
    // as 3.
    return envelope->kdf ? 3u : 2u;
}

}  // namespace tarnwick::storage
