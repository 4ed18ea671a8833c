// probe: a command-line driver over the core library, for scripts and cross-check tests.
// Secrets (passphrases, keys, plaintexts) come on standard input, never as arguments. Each
// result is one JSON object on one line; an error prints its user-visible text on standard
// error and exits 1. Built with the tests, never installed. The commands live in one file per
// group (probe_<group>.cpp) and are found here by name.
#include <span>
#include <string_view>

#include "probe_common.h"
#include "probe_drive.h"

namespace {

using tarnwick::probe::Command;

constexpr Command kDrive[] = {{"drive", probe_drive}};

}  // namespace

int main(int argc, char** argv) {
    namespace probe = tarnwick::probe;
    if (argc < 2) probe::usage();
    const std::string_view name = argv[1];
    for (const std::span<const Command> group :
         {probe::crypto_commands(), probe::settings_commands(), probe::vault_commands(), probe::storage_commands(),
          probe::import_commands(), probe::token_cache_commands(), std::span<const Command>(kDrive)}) {
        for (const Command& c : group) {
            if (c.name == name) return c.run(argc, argv);
        }
    }
    probe::usage();
}
