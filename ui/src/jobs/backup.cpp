#include "jobs/backup.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "core/config.h"
#include "core/paths.h"
#include "fsutil.h"
#include "jobs/vault_write.h"
#include "json.h"
#include "path_text.h"
#include "storage/open.h"

namespace tarnwick::jobs {
namespace {

namespace fs = std::filesystem;

bool resolve(const fs::path& p, fs::path& out) {
    std::error_code ec;
    out = fs::canonical(p, ec);
    return !ec;
}

// The file a write to p would replace, as far as it can be told now: the part of the path that
// exists resolved (links followed), the rest as written with "." and ".." folded.
bool resolve_destination(const fs::path& p, fs::path& out) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(p, ec);
    if (ec) return false;
    out = fs::weakly_canonical(absolute, ec);
    return !ec && !out.empty();
}

// Two existing paths naming one file (a hard link; another case where the file system ignores it).
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

// ASCII letters folded: on a file system that ignores case, "TokenCache.enc" is the token cache.
std::string folded(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A name the program writes in its data directory: the vault and its companions ("local_vault.enc."
// and more: the pending copy, the copies set aside, the conflict backups), the sidecar, the local
// state, the base snapshot, the token cache, the log, and every temporary (a leading dot).
bool is_program_file_name(std::string_view name) {
    const std::string n = folded(name);
    if (n.starts_with('.')) return true;
    for (std::string_view own : {core::kLocalVaultFile, core::kEtagFile, core::kLocalStateFile, core::kBaseSnapshotFile,
                                 core::kTokenCacheFile, core::kAuditLogFile})
        if (n == own) return true;
    return n.starts_with(std::string(core::kLocalVaultFile) + ".");
}

// The refusal of a backup destination, if it is one: the vault in use, or another file of the
// program's.
std::optional<std::string_view> backup_refusal(const fs::path& chosen) {
    if (is_active_vault_path(core::local_vault_path(), chosen)) return kBackupRefused;
    if (is_program_file_path(chosen)) return kBackupRefusedDataFile;
    return std::nullopt;
}

}  // namespace

bool is_active_vault_path(const fs::path& active, const fs::path& chosen) {
    if (active == chosen) return true;
    fs::path canonical_active;
    if (!resolve(active, canonical_active)) return false;
    fs::path canonical_chosen;
    if (resolve(chosen, canonical_chosen)) return canonical_chosen == canonical_active || same_file(chosen, active);
    // "missing/../local_vault.enc": the write creates missing/, so ".." after it leads back.
    fs::path destination;
    return resolve_destination(chosen, destination) && destination == canonical_active;
}

bool is_program_file_path(const fs::path& chosen) {
    fs::path destination;
    if (!resolve_destination(chosen, destination)) return false;
    const fs::path config = core::config_path();
    fs::path canonical_config;
    if (resolve_destination(config, canonical_config) &&
        (destination == canonical_config || same_file(destination, config)))
        return true;
    fs::path data_dir;
    if (!resolve(core::data_dir(), data_dir)) return false;
    if (destination.parent_path() != data_dir && !same_file(destination.parent_path(), data_dir)) return false;
    return is_program_file_name(path_text::to_utf8(destination.filename()));
}

SecretBytes backup_json(SecretBytes file_bytes) {
    auto parsed = json::parse(file_bytes.span());
    if (!parsed.has_value() || !parsed->is_object()) return file_bytes;
    parsed->erase("etag");
    parsed->erase("unsynced_changes");
    // json::Value keeps object members in byte order of their names, so the dump is sorted.
    auto dumped = json::dump(*parsed);
    if (!dumped.has_value()) return file_bytes;
    return std::move(*dumped);
}

std::string write_backup(const state::SharedAppState& shared, std::uint64_t session_generation,
                         const fs::path& chosen) {
    const fs::path active = core::local_vault_path();
    if (auto refused = backup_refusal(chosen)) {
        return std::string(*refused);
    }
    std::optional<Result<SecretBytes, fsutil::IoError>> bytes;
    {
        std::lock_guard lock(shared->mutex);
        state::VaultSession* s = state::session_of(shared->state);
        // A lock meanwhile saved the session; its poll drops this toast.
        if (s == nullptr || state::SESSION_GENERATION.load() != session_generation) return {};
        // The backup is taken from the file, so the latest edits go to the file first.
        if (!s->read_only && s->unsaved()) {
            const std::uint64_t noted = s->vault.updated_at;
            if (auto saved = seal_session_vault(*s); !saved.has_value())
                return std::string(kBackupFlushFailed) + std::string(saved.error().summary());
            // With Google Drive the mark stays, so that the shell's save job still uploads the edits.
            if (!s->drive_client) s->saved_updated_at = std::max(s->saved_updated_at, noted);
        }
        bytes.emplace(storage::read_vault_file(active));
    }
    if (!bytes->has_value()) {
        return std::string(kBackupFailed) + fsutil::to_string(bytes->error());
    }
    const SecretBytes backup = backup_json(std::move(**bytes));
    // Once the directories the write needs exist, the path resolves whole: checked again, so that
    // nothing the first check could not see (a directory made meanwhile, a link in it) leads the
    // rename onto a file of the program's.
    if (const fs::path parent = chosen.parent_path(); !parent.empty()) {
        if (auto made = fsutil::create_private_dir(parent); !made.has_value()) {
            return std::string(kBackupFailed) + fsutil::to_string(made.error());
        }
    }
    if (auto refused = backup_refusal(chosen)) {
        return std::string(*refused);
    }
    auto written = fsutil::write_atomic(chosen, backup.span());
    if (!written.has_value()) {
        return std::string(kBackupFailed) + fsutil::to_string(written.error());
    }
    return std::string(kBackupSaved);
}

std::shared_ptr<BackupJob> start_backup(const state::SharedAppState& shared, fs::path chosen) {
    auto job = std::make_shared<BackupJob>();
    static_cast<Handle<std::string>&>(*job) =
        start<std::string>([shared, generation = state::SESSION_GENERATION.load(), chosen = std::move(chosen)] {
            return write_backup(shared, generation, chosen);
        });
    return job;
}

}  // namespace tarnwick::jobs
