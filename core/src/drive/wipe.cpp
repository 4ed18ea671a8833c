#include "drive/wipe.h"

#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

#include "biometric.h"
#include "core/attempts.h"
#include "core/audit_log.h"
#include "core/config.h"
#include "drive/paths.h"
#include "drive/token_cache.h"
#include "fsutil.h"
#include "json.h"
#include "path_text.h"
#include "storage/pre_upgrade_key.h"
#include "storage/unwritten.h"
#include "utf8.h"

namespace tarnwick::drive {

namespace {

namespace fs = std::filesystem;

bool is_backup_copy_name(std::string_view name) {
    return utf8::is_valid(name) && (name.starts_with(kLegacyCorruptPrefix) || name.starts_with(kConflictBackupPrefix));
}

}  // namespace

Result<void, std::string> wipe_local_data() {
    // Logged first: should the wipe be cut short, the log still says it was started.
    core::append_audit_log(core::kAuditSecurity, "DATA WIPE EXECUTED - local vault and token cache files removed",
                           true);

    const fs::path vault_path = local_vault_path();
    const fs::path dir = vault_path.parent_path();
    constexpr std::array<std::string_view, 6> kMainNames = {kLocalVaultFile, kEtagFile,         kTokenCacheFile,
                                                            kLocalStateFile, kBaseSnapshotFile, kPendingRemoteFile};
    std::vector<fs::path> main_paths;
    for (std::string_view name : kMainNames) main_paths.push_back(dir / name);

    // Through the Drive module, so that live clients see the generation change and stop writing
    // the cache back.
    delete_token_cache();
    for (const fs::path& p : main_paths) (void)fsutil::secure_delete(p);

    if (vault_path.has_parent_path()) {
        std::error_code ec;
        std::vector<fs::path> copies;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (is_backup_copy_name(path_text::to_utf8(it->path().filename()))) copies.push_back(it->path());
        if (!ec)
            for (const fs::path& p : copies) (void)fsutil::secure_delete(p);

        std::vector<std::string> names(kMainNames.begin(), kMainNames.end());
        fsutil::remove_stale_temp_files(dir, names);
        for (std::string_view name : {kLegacyBackupFile, kPremigrateFile, kPrechangeFile})
            (void)fsutil::secure_delete(dir / name);
    }

    storage::clear_pre_upgrade_key();
    storage::drop_unwritten_envelope();
    biometric::disable();

    // Any entry still there, whatever its kind (a link is not followed), fails the wipe.
    for (const fs::path& p : main_paths) {
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(p, ec);
        if (!ec && fs::exists(st)) return fail(std::string(kWipeFailedText));
    }
    core::reset_failed_decryptions();
    return {};
}

void remove_orphaned_temp_files() {
    // local_vault.enc covers its companions (the pending copy, the copies set aside, the
    // conflict backups).
    const std::vector<std::string> data_names = {std::string(kLocalVaultFile), std::string(kEtagFile),
                                                 std::string(kLocalStateFile), std::string(kBaseSnapshotFile),
                                                 std::string(kTokenCacheFile), std::string(kAuditLogFile)};
    fsutil::remove_stale_temp_files(data_dir(), data_names, fsutil::TempOwners::Gone);
    const fs::path config = core::config_path();
    if (config.has_parent_path())
        fsutil::remove_stale_temp_files(config.parent_path(), {path_text::to_utf8(config.filename())},
                                        fsutil::TempOwners::Gone);
}

}  // namespace tarnwick::drive
