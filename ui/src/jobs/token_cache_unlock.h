// The token-cache unlock's worker, for a copy connected to Google Drive: one Master Passphrase
// opens tokencache.enc and local_vault.enc. While the screen shows Busy the worker opens both,
// and either opens the vault locally and starts a background sync, or, without a local vault that
// opens with the key, hands over to the connect worker. It runs as a job the Busy screen holds, as
// the vault unlock does (jobs/vault_unlock.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "drive/token_codec.h"
#include "jobs/vault_unlock.h"
#include "secret.h"
#include "state/runtime.h"
#include "state/state.h"

namespace tarnwick::jobs {

inline constexpr std::string_view kTokenCacheMissingText = "Token cache file missing suddenly.";
// The vault opened but a token cache it could not read stands where it was.
inline constexpr std::string_view kTokenCacheStuckText = "Token cache could not be read and could not be removed";

// The message for a token cache the passphrase did not open, and whether it ends on the error
// screen. portable: the attempt limit locks out (portable mode) rather than wipes.
struct TokenCacheFailure {
    std::string message;
    bool fatal = false;
};
TokenCacheFailure token_cache_failure_message(const drive::TokenCacheUnlockError& e, bool portable);

struct TokenCacheUnlockJob : UnlockRequest {};

// The job's body; runs on any thread but the GUI thread.
[[nodiscard]] UnlockOutcome unlock_token_cache_task(TokenCacheUnlockJob& job);
// Records the session generation of this moment in the job and starts it; the worker wipes the
// passphrase at its end.
[[nodiscard]] std::shared_ptr<UnlockJob> start_token_cache_unlock(TokenCacheUnlockJob job);

}  // namespace tarnwick::jobs
