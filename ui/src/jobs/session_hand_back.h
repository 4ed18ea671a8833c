// What a job that takes the session away for the busy screen (Save & Exit's upload, the factory
// reset) carries so that it can hand the session back: a copy of the vault with its version tag and
// key, where the screen goes, the runtime, the sync activity, the saved mark, and the session
// generation it runs under (a lock or another end of the session meanwhile keeps it from coming back).
#pragma once

#include <cstdint>
#include <string>

#include "hardening.h"
#include "state/runtime.h"
#include "state/state.h"
#include "state/sync_flags.h"
#include "vault.h"

namespace tarnwick::jobs {

struct SessionHandBack {
    ::tarnwick::vault::Vault vault_copy;
    std::string etag;
    hardening::SharedKey key;
    state::SharedAppState shared_state;
    state::Runtime runtime;
    state::SharedSyncActivity sync_activity;
    std::uint64_t saved_updated_at = 0;
    std::uint64_t session_generation = 0;
};

}  // namespace tarnwick::jobs
