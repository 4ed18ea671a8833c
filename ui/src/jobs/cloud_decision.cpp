/*
 * Carries out a cloud decision on a worker thread. start_cloud_decision moves the work into the
 * thread, cloud_decision_thread saves the pending edits and then runs the chosen kind, and
 * poll_cloud_decision hands the outcome to the frame. The upload check comes last, so it reports
 * the state the earlier steps left. A failed save returns before the switch, with the staged copy
 * untouched.
 */
#include "jobs/cloud_decision.h"

#include <mutex>
#include <utility>

#include "core/paths.h"
#include "drive/upload.h"
#include "scope_guard.h"
#include "storage/remote_copies.h"
#include "storage/save.h"

namespace tarnwick::jobs {
namespace {

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
std::function<void()>& reopen_hook() {
    static std::function<void()> hook;
    return hook;
}
void run_reopen_hook() {
    // Copied under the mutex and called after the unlock, so a hook that itself calls
    // set_before_reopen_hook does not deadlock.
    std::function<void()> hook;
    {
        std::lock_guard guard(hook_mutex());
        hook = reopen_hook();
    }
    if (hook) hook();
}

void resolve(CloudDecisionWork& work, CloudDecisionOutcome& out, bool accept) {
    out.resolved =
        state::block_on(*work.runtime, drive::resolve_pending_remote(std::nullopt, *work.key, accept)).has_value();
    if (!out.resolved) return;
    if (!accept) {
        out.local_etag = storage::read_local_etag();
        return;
    }
    run_reopen_hook();
    auto bytes = storage::read_vault_file(core::local_vault_path());
    // The accept has already taken effect, so a failed read or open leaves `resolved` true with
    // `reopened` empty.
    if (!bytes.has_value()) return;
    auto opened = storage::open_vault_envelope(std::move(*bytes), *work.key);
    if (opened.has_value()) out.reopened = std::move(opened).value();
}

}  // namespace

std::shared_ptr<CloudDecisionJob> start_cloud_decision(CloudDecisionWork work) {
    auto job = std::make_shared<CloudDecisionJob>();
    job->kind = work.kind;
    // The key and the updated_at are copied before the lambda below moves `work` away.
    job->key_at_start = work.key;
    if (work.unsaved) job->saves_updated_at = work.unsaved->updated_at;
    static_cast<Handle<CloudDecisionOutcome>&>(*job) =
        start<CloudDecisionOutcome>([work = std::move(work)]() mutable { return cloud_decision_thread(work); });
    return job;
}

std::optional<CloudDecisionOutcome> poll_cloud_decision(std::shared_ptr<CloudDecisionJob>& slot) {
    std::optional<CloudDecisionOutcome> out;
    // Waiting keeps the slot. Once the slot is emptied, `out` may still be empty, so a caller
    // tells a running job from a dropped one by looking at the slot, which must not be null on
    // entry.
    if (poll(*slot, out) == Polled::Waiting) return std::nullopt;
    slot.reset();
    return out;
}

CloudDecisionOutcome cloud_decision_thread(CloudDecisionWork& work) {
    const ScopeGuard wiping([&] { work.passphrase.clear(); });
    CloudDecisionOutcome out;
    if (work.unsaved) {
        if (auto saved = storage::save_vault_envelope(*work.unsaved, *work.key); !saved.has_value()) {
            out.save_error = std::move(saved.error());
            return out;
        }
    }
    switch (work.kind) {
        case CloudDecisionKind::SaveOnly:
            break;
        case CloudDecisionKind::KeepLocal:
            resolve(work, out, false);
            break;
        case CloudDecisionKind::AcceptRemote:
            resolve(work, out, true);
            break;
        case CloudDecisionKind::Adopt:
            out.adopted.emplace(
                storage::adopt_rekeyed_remote(work.passphrase.bytes(), *work.key, work.skip_identity_check));
            break;
    }
    out.pending_upload = storage::has_pending_upload();
    return out;
}

namespace testing {
void set_before_reopen_hook(std::function<void()> hook) {
    std::lock_guard guard(hook_mutex());
    reopen_hook() = std::move(hook);
}
}  // namespace testing

}  // namespace tarnwick::jobs
