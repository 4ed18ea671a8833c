// The Google sign-out of a disconnect, off the GUI thread: with the session's live client the
// sign-out under its lock (the grant revoked) and the client's state reset; without one the
// grant read from the token cache revoked. Their results are ignored: the device is disconnected
// whatever Google answers.
#pragma once

#include "drive/client.h"
#include "runtime.h"
#include "secret.h"

namespace tarnwick::jobs {

void start_sign_out(drive::SharedDriveClient client, app::Runtime runtime);
void start_token_revocation(SecretString token, app::Runtime runtime);

}  // namespace tarnwick::jobs
