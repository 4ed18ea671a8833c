#include "jobs/cloud_decision.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "drive/paths.h"
#include "gui/repaint.h"
#include "scope_guard.h"
#include "state.h"
#include "storage/remote_copies.h"
#include "storage/save.h"
#include "storage/upload.h"
#include "sync/flags.h"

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
    std::function<void()> hook;
    {
        std::lock_guard guard(hook_mutex());
        hook = reopen_hook();
    }
    if (hook) hook();
}

void resolve(CloudDecisionWork& work, CloudDecisionOutcome& out, bool accept) {
    out.resolved =
        app::block_on(*work.runtime, storage::resolve_pending_remote(std::nullopt, *work.key, accept)).has_value();
    if (!out.resolved) return;
    if (!accept) {
        out.local_etag = storage::read_local_etag();
        return;
    }
    run_reopen_hook();
    auto bytes = storage::read_vault_file(drive::local_vault_path());
    if (!bytes.has_value()) return;
    auto opened = storage::open_vault_envelope(bytes->span(), *work.key);
    if (opened.has_value()) out.reopened = std::move(opened).value();
}

}  // namespace

std::shared_ptr<CloudDecisionJob> start_cloud_decision(CloudDecisionWork work) {
    auto job = std::make_shared<CloudDecisionJob>();
    job->kind = work.kind;
    job->channel = std::make_shared<CloudDecisionChannel>();
    job->key_at_start = work.key;
    job->session_generation = sync::SESSION_GENERATION.load();
    if (work.unsaved) job->saves_updated_at = work.unsaved->updated_at;
    state::spawn_detached(
        [sender = job->channel, work = std::move(work), generation = job->session_generation]() mutable {
            cloud_decision_thread(std::move(sender), std::move(work), generation);
        });
    return job;
}

std::optional<CloudDecisionOutcome> poll_cloud_decision(std::shared_ptr<CloudDecisionJob>& slot) {
    CloudDecisionOutcome out;
    const CloudDecisionChannel::Poll poll = slot->channel->poll(out);
    if (poll == CloudDecisionChannel::Poll::Waiting) {
        gui::request_repaint_after(std::chrono::milliseconds(100));
        return std::nullopt;
    }
    gui::request_repaint();
    const std::shared_ptr<CloudDecisionJob> job = std::exchange(slot, nullptr);
    if (poll == CloudDecisionChannel::Poll::Gone || sync::SESSION_GENERATION.load() != job->session_generation)
        return std::nullopt;
    return out;
}

void cloud_decision_thread(std::shared_ptr<CloudDecisionChannel> sender, CloudDecisionWork work,
                           std::uint64_t session_generation) {
    const ScopeGuard closing([&] {
        work.passphrase.clear();
        sender->close();
        // The outcome arrives without any input, so nothing else would draw the frame that takes it.
        gui::request_repaint();
    });
    // A lock before the work began leaves every file as it was.
    if (sync::SESSION_GENERATION.load() != session_generation) return;
    CloudDecisionOutcome out;
    if (work.unsaved) {
        if (auto saved = storage::save_vault_envelope(*work.unsaved, *work.key); !saved.has_value()) {
            out.save_error = std::move(saved.error());
            sender->send(std::move(out));
            return;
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
    sender->send(std::move(out));
}

namespace testing {
void set_before_reopen_hook(std::function<void()> hook) {
    std::lock_guard guard(hook_mutex());
    reopen_hook() = std::move(hook);
}
}  // namespace testing

}  // namespace tarnwick::jobs
