#include "jobs/passphrase_change.h"

#include <optional>
#include <utility>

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

Result<std::shared_ptr<PassphraseChangeJob>, storage::StorageError> start_passphrase_change(
    const SecretString& current, const SecretString& replacement, const state::VaultSession& session) {
    if (auto refused = storage::check_passphrase_change(current.bytes(), replacement.bytes()); !refused.has_value()) {
        return fail(std::move(refused.error()));
    }
    auto plan = storage::plan_passphrase_change(session.vault);
    if (!plan.has_value()) return fail(std::move(plan.error()));
    auto job = std::make_shared<PassphraseChangeJob>();
    job->plan = std::move(plan).value();
    job->session_key = session.key;
    static_cast<DerivationJob&>(*job) =
        start<DerivationJob::Message>([current = current.clone(), replacement = replacement.clone(), plan = job->plan,
                                       key = job->session_key]() mutable {
            return derive_passphrase_change_thread(current, replacement, plan, key);
        });
    return job;
}

Result<storage::PassphraseChangeResult, storage::StorageError> apply_passphrase_change(const PassphraseChangeJob& job,
                                                                                       hardening::SharedKey derived,
                                                                                       state::VaultSession& session) {
    if (job.session_key != session.key) return fail(storage::StorageError::session_superseded());
    std::optional<Result<storage::PassphraseChangeResult, storage::StorageError>> result;
    hardening::run_on_wiped_stack([&] {
        result.emplace(storage::apply_passphrase_change(std::move(derived), job.plan, session.vault, session.key));
    });
    return std::move(*result);
}

}  // namespace tarnwick::jobs
