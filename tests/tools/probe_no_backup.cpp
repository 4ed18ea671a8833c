// A build without the program has no backup writer: the backup export lives with the File menu.
#include "probe_common.h"

namespace tarnwick::probe {

std::span<const Command> backup_commands() { return {}; }

}  // namespace tarnwick::probe
