/*
 * The caller's thread does the cheap checks and the plan; one worker then derives the new key and
 * applies it. The derivation runs without the screen-state lock, so the session may end or change
 * its key meanwhile. That is why the apply step looks the session up again before it touches the
 * vault.
 */
#include "jobs/passphrase_change.h"

#include <mutex>
#include <utility>

#include "biometric.h"
#include "scope_guard.h"

namespace tarnwick::jobs {

Result<hardening::SharedKey, storage::StorageError> derive_passphrase_change_thread(
    SecretString& current, SecretString& replacement, const storage::PassphraseChangePlan& plan,
    const hardening::SharedKey& session_key) {
    const ScopeGuard wiping([&] {
        current.clear();
        replacement.clear();
    });
    return storage::derive_passphrase_change(current.bytes(), replacement.bytes(), plan, *session_key);
}

Result<storage::PassphraseChangeResult, storage::StorageError> apply_passphrase_change(
    const storage::PassphraseChangePlan& plan, const hardening::SharedKey& session_key,
    std::uint64_t session_generation, hardening::SharedKey derived, const state::SharedAppState& shared) {
    // Held until the return, so the session checked below is still the one that gets re-keyed.
    std::lock_guard lock(shared->mutex);
    state::VaultSession* session = state::session_of(shared->state);
    // The generation shows a lock since the start, the key comparison a re-key within the same
    // generation. The null test comes first because the last test dereferences session.
    if (session == nullptr || state::SESSION_GENERATION.load() != session_generation || session->key != session_key) {
        return fail(storage::StorageError::session_superseded());
    }
    return storage::apply_passphrase_change(std::move(derived), plan, session->vault, session->key);
}

Result<std::shared_ptr<PassphraseChangeJob>, storage::StorageError> start_passphrase_change(
    const SecretString& current, const SecretString& replacement, const state::VaultSession& session,
    const state::SharedAppState& shared) {
    if (auto refused = storage::check_passphrase_change(current.bytes(), replacement.bytes()); !refused.has_value()) {
        return fail(std::move(refused.error()));
    }
    auto plan = storage::plan_passphrase_change(session.vault);
    if (!plan.has_value()) return fail(std::move(plan.error()));
    auto job = std::make_shared<PassphraseChangeJob>();
    job->plan = std::move(plan).value();
    job->session_key = session.key;
    // Read before the worker starts, as the change itself would alter the answer.
    job->biometric_was_on = biometric::is_enabled();
    // Assigns only the handle base, so the fields set above stay. They must be set first: the
    // closure copies its plan and key from them.
    static_cast<ChangeHandle&>(*job) = start<ChangeHandle::Message>(
        [current = current.clone(), replacement = replacement.clone(), plan = job->plan, key = job->session_key,
         generation = state::SESSION_GENERATION.load(), shared]() mutable -> ChangeHandle::Message {
            auto derived = derive_passphrase_change_thread(current, replacement, plan, key);
            if (!derived.has_value()) return fail(std::move(derived.error()));
            return apply_passphrase_change(plan, key, generation, std::move(derived).value(), shared);
        });
    return job;
}

}  // namespace tarnwick::jobs
