// The local data wipe: securely deletes the local vault, its token cache and every companion file
// in the data directory, and forgets the keys this process kept for them. The audit log, the
// settings and the data directory itself are never touched. Used by the fifth failed unlock of an
// installed vault and by the factory reset.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace tarnwick::drive {

inline constexpr std::string_view kWipeFailedText =
    "Failed to remove local vault files (location may be read-only or locked)";

// Deletes what it can, ignoring each failure, then checks that none of the six main files
// (vault, version-tag sidecar, token cache, local state, base snapshot, pending remote) is left.
// Success resets the failed-attempt counter; failure (kWipeFailedText) leaves it as it was.
Result<void, std::string> wipe_local_data();

// At the start of the program, before it writes anything: securely deletes the temporary files
// of atomic writes to its files (the data directory's and the settings file) that a killed or
// crashed process left, and never one whose writer still runs.
void remove_orphaned_temp_files();

}  // namespace tarnwick::drive
