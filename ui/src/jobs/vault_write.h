// The write of local_vault.enc that a job makes for the session it started under. It takes the
// screen-state lock, which the background save and the lock's own save hold while they write, and
// writes only while that session is still the current one, so a lock meanwhile (whose save wrote
// the newest copy) is never followed by an older one. What it writes is the session's vault as it
// stands at that moment, never a copy taken earlier.
#pragma once

#include <cstdint>

#include "result.h"
#include "secret.h"
#include "state/state.h"
#include "storage/errors.h"

namespace tarnwick::jobs {

// The one way the UI seals the session's vault into local_vault.enc outside the background save:
// on a stack wiped afterwards, since sealing leaves subkeys and plaintext in the frames below. The
// lock's saves need it (the watchdog and the GUI thread live as long as the process); a job's
// worker is itself on a wiped stack, so there the seal costs one more thread and nothing else.
// `unwritten`, when given, receives the sealed envelope a failed write could not store.
Result<void, storage::StorageError> seal_session_vault(const state::VaultSession& session,
                                                       SecretBytes* unwritten = nullptr);

// The updated_at of the vault written, or SessionSuperseded when the session ended or changed.
Result<std::uint64_t, storage::StorageError> save_current_session(const state::SharedAppState& shared,
                                                                  std::uint64_t session_generation);

}  // namespace tarnwick::jobs
