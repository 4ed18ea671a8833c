// What follows a change of the session's key (a passphrase change, an adopted vault): the sync
// passes started under the old key drop what they bring back, and with a live Drive client the
// token cache is re-sealed under the new key on a worker, which waits for the client. Its result
// is ignored, and a lock or a Drive reconfiguration before it runs drops it.
#pragma once

#include <string>

#include "drive/client.h"
#include "hardening.h"
#include "state/runtime.h"

namespace tarnwick::jobs {

void after_rekey(const drive::SharedDriveClient& client, const hardening::SharedKey& key, std::string salt,
                 const state::Runtime& runtime);

}  // namespace tarnwick::jobs
