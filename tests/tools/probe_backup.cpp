// probe's backup command, in builds with the program: the backup export's bytes come from the
// File menu's own writer (views::vault::backup_json), so a backup made here is the one a user saves.
#include <filesystem>
#include <optional>
#include <string>

#include "core/paths.h"
#include "fsutil.h"
#include "probe_common.h"
#include "storage/open.h"
#include "views/vault/file_menu.h"

namespace tarnwick::probe {
namespace {

// backup --out PATH [--file VAULT]: the backup of VAULT (default: local_vault.enc in the data
// directory) written to PATH as the File menu writes it.
int cmd_backup(const Args& a) {
    const std::optional<std::string> file_option = a.get("file");
    const std::filesystem::path file = file_option ? std::filesystem::path(*file_option) : core::local_vault_path();
    const std::filesystem::path out = require(a, "out");
    auto bytes = storage::read_vault_file(file);
    if (!bytes.has_value()) die(storage::StorageError::from(bytes.error()).fmt());
    const SecretBytes backup = views::vault::backup_json(std::move(*bytes));
    if (auto written = fsutil::write_atomic(out, backup.span()); !written.has_value())
        die(fsutil::to_string(written.error()));
    print({{"path", out.string()}, {"bytes", backup.size()}});
    return 0;
}

}  // namespace

std::span<const Command> backup_commands() {
    static constexpr Command kCommands[] = {{"backup", with_options<cmd_backup>}};
    return kCommands;
}

}  // namespace tarnwick::probe
