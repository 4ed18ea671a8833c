/*
 * A job's save checks under the screen-state lock that its session is still the current one, then
 * passes the vault to the wiped-stack seal and returns the updated_at it noted just before.
 */
#include "jobs/vault_write.h"

#include <mutex>
#include <optional>
#include <utility>

#include "hardening.h"
#include "storage/save.h"

namespace tarnwick::jobs {

Result<void, storage::StorageError> seal_session_vault(const state::VaultSession& session, SecretBytes* unwritten) {
    std::optional<Result<void, storage::StorageError>> saved;
    // The callable returns nothing, so the save's result is built in the optional outside; the
    // dereference below relies on the callable having finished by then.
    hardening::run_on_wiped_stack(
        [&] { saved.emplace(storage::save_vault_envelope(session.vault, *session.key, unwritten)); });
    return std::move(*saved);
}

Result<std::uint64_t, storage::StorageError> save_current_session(const state::SharedAppState& shared,
                                                                  std::uint64_t session_generation) {
    std::lock_guard lock(shared->mutex);
    state::VaultSession* session = state::session_of(shared->state);
    // Another session may be open by now, so finding one is not enough.
    if (session == nullptr || state::SESSION_GENERATION.load() != session_generation) {
        return fail(storage::StorageError::session_superseded());
    }
    const std::uint64_t noted = session->vault.updated_at;
    if (auto saved = seal_session_vault(*session); !saved.has_value()) return fail(std::move(saved.error()));
    return noted;
}

}  // namespace tarnwick::jobs
