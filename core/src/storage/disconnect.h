// The storage half of "Disconnect Google Drive": forgets everything that ties the local vault to
// the Drive copy (token cache, version tags, pending remote, base snapshot, sync bookkeeping) and
// keeps the vault itself and the high-water marks, so that reconnecting cannot bring back an older
// remote silently. Best effort throughout; it reports nothing.
#pragma once

#include "hardening.h"

namespace tarnwick::storage {

// master_key may be null: then the local sync state, which only that key opens, is left alone.
void disconnect_sync(const hardening::LockedKey* master_key);

}  // namespace tarnwick::storage
