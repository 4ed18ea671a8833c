// The disconnect from Google Drive and the cancel of a waiting sign-in, applied in the frame of the
// click. A disconnect changes the session (client, version tag, e-mail address, saved mark) and,
// unless read-only, the local vault and the sync files beside it; the Google sign-out runs off the
// GUI thread: with the session's live client the sign-out under its lock (the grant revoked) and
// the client's state reset; without one the grant read from the token cache revoked. Their results
// are ignored: the device is disconnected whatever Google answers, and every failure is silent.
#pragma once

#include "runtime.h"
#include "state.h"

namespace tarnwick::jobs {

void disconnect_drive(state::VaultSession& session, const app::Runtime& runtime);
// A waiting Google sign-in abandoned: running sync and sign-in tasks discard their results.
void cancel_drive_authorization();

}  // namespace tarnwick::jobs
