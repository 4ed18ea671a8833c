// The save that comes before a lock, of the idle-lock watchdog's and of the frame's.
#pragma once

#include <optional>
#include <string>

#include "result.h"
#include "state/state.h"
#include "storage/errors.h"

namespace tarnwick::jobs {

// Saves the session's vault when it has unsaved changes and is not read-only, and records the
// save in the session. Nothing to save is success.
Result<void, storage::StorageError> save_unsaved(state::VaultSession& session);

// save_unsaved before an automatic lock. On failure, the warning diagnostic is written and the
// notice the user is to see is returned.
std::optional<std::string> save_before_lock(state::VaultSession& session);

}  // namespace tarnwick::jobs
