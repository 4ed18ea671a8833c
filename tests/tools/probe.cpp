// probe: a command-line driver over the core library, for scripts and cross-check tests.
// Secrets (passphrases, keys, plaintexts) come on standard input, never as arguments. Each
// result is one JSON object on one line; an error prints its user-visible text on standard
// error and exits 1. Built with the tests, never installed. The commands live in one file per
// group (probe_<group>.cpp) and are found here by name. PROBE_DATA_DIR, when set, is the data
// directory override, as the program's start-up sets it for a portable run: the vault, its
// companion files and config.json all live there.
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/paths.h"
#include "path_text.h"
#include "probe_common.h"
#include "probe_drive.h"

namespace {

using tarnwick::probe::Command;

constexpr Command kDrive[] = {{"drive", probe_drive}};

}  // namespace

int main(int argc, char** argv) {
    namespace probe = tarnwick::probe;
    probe::use_binary_stdio();
    if (const char* dir = std::getenv("PROBE_DATA_DIR"); dir != nullptr && *dir != '\0')
        tarnwick::core::set_data_dir_override(tarnwick::path_text::from_utf8(dir));
    if (argc < 2) probe::usage();
    const std::string_view name = argv[1];
    for (const std::span<const Command> group :
         {probe::crypto_commands(), probe::settings_commands(), probe::vault_commands(), probe::storage_commands(),
          probe::import_commands(), probe::token_cache_commands(), probe::backup_commands(),
          std::span<const Command>(kDrive)}) {
        for (const Command& c : group) {
            if (c.name == name) return c.run(argc, argv);
        }
    }
    probe::usage();
}
