// The disconnect from Google Drive and the cancel of a waiting sign-in. A disconnect changes the
// session in the frame of the click (client, version tag, e-mail address) and starts a job for the
// files: without a live client the grant read from the token cache revoked, the token cache
// deleted, unless read-only the session's vault saved (under the screen-state lock, only while the
// session is current: jobs/vault_write.h) and the sync files beside it removed. The Google sign-out
// of a live client runs on a worker of its own, under the client's lock (the grant revoked) with
// the client's state reset. Their results are ignored: the device is disconnected whatever Google
// answers, and every failure is silent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "jobs/job.h"
#include "state/runtime.h"
#include "state/state.h"

namespace tarnwick::jobs {

// The disconnect's file work while it runs; the drive card waits for it. Its message: the
// updated_at of the vault it saved, if it saved.
using DisconnectSaved = std::optional<std::uint64_t>;
struct DisconnectJob : Handle<DisconnectSaved> {};
[[nodiscard]] std::shared_ptr<DisconnectJob> start_disconnect_drive(state::VaultSession& session,
                                                                    const state::SharedAppState& shared,
                                                                    const state::Runtime& runtime);
// Both halves in a row, for a caller that owns its session outside the screen state (the sync
// simulator).
void disconnect_drive(state::VaultSession& session, const state::Runtime& runtime);
// A waiting Google sign-in abandoned: running sync and sign-in tasks discard their results.
void cancel_drive_authorization();

}  // namespace tarnwick::jobs
