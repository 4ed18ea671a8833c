/*
 * Asks the user for a file path, either blocking the caller (open_file, save_file) or through a
 * PendingPick that the frame polls with take. Both go through one replaceable FilePicker, guarded
 * by its own mutex. PickCancel links the two threads of a pending pick: the worker attaches a way
 * to end its dialog, and destroying the PendingPick triggers it.
 */
#include "jobs/file_dialog.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "gui/repaint.h"
#include "state/state.h"

namespace tarnwick::jobs {

namespace {

class NativeFilePicker final : public FilePicker {
  public:
    PickResult pick(const PickRequest& request, PickCancel& cancel) override {
        // A pick abandoned before its worker got this far opens no dialog.
        if (cancel.cancelled()) return PickResult{PickResult::Status::Cancelled, {}};
        return pick_natively(request, cancel);
    }
};

std::mutex g_picker_mutex;
std::shared_ptr<FilePicker> g_picker;

// Returns a shared owner, so a picker replaced during a pick stays alive until that pick ends.
std::shared_ptr<FilePicker> current_picker() {
    std::lock_guard lock(g_picker_mutex);
    if (!g_picker) g_picker = std::make_shared<NativeFilePicker>();
    return g_picker;
}

std::optional<std::filesystem::path> pick_now(const PickRequest& request) {
    PickCancel never;
    PickResult result = current_picker()->pick(request, never);
    // A cancelled pick and any other status without a choice both become nullopt.
    if (result.status != PickResult::Status::Chosen) return std::nullopt;
    return std::move(result.path);
}

}  // namespace

// Returns the previous picker so that a caller can restore it. Passing null brings the native
// picker back at the next use.
std::shared_ptr<FilePicker> set_file_picker(std::shared_ptr<FilePicker> picker) {
    std::lock_guard lock(g_picker_mutex);
    return std::exchange(g_picker, std::move(picker));
}

void PickCancel::cancel() {
    {
        // Under the lock: the worker detaches before what `end_` names is released (a child
        // reaped, a window destroyed), so it cannot name something else yet.
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        // The exchange empties `end_`, so a second cancel does not call it again. It runs with the
        // mutex held and must not call back into this object.
        if (end_) std::exchange(end_, nullptr)();
    }
    changed_.notify_all();
}

bool PickCancel::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool PickCancel::attach(std::function<void()> end) {
    std::lock_guard lock(mutex_);
    // False means that the cancel came first and `end` was not stored, so the caller has to end
    // its dialog itself.
    if (cancelled_) return false;
    end_ = std::move(end);
    return true;
}

void PickCancel::detach() {
    std::lock_guard lock(mutex_);
    end_ = nullptr;
}

bool PickCancel::wait_cancelled(std::chrono::milliseconds wait) const {
    std::unique_lock lock(mutex_);
    // True as soon as the pick is cancelled, including before the call; false once `wait` has
    // passed. The predicate absorbs spurious wakeups.
    return changed_.wait_for(lock, wait, [this] { return cancelled_; });
}

struct PendingPick::Shared {
    PickCancel cancel;
    std::mutex mutex;
    std::optional<PickResult> answer;
};

PendingPick::PendingPick(PickRequest request) : shared_(std::make_shared<Shared>()) {
    std::shared_ptr<FilePicker> picker = current_picker();
    if (picker->answers_at_once()) {
        // Written without the lock, as no worker exists yet; the first take finds the answer.
        shared_->answer = picker->pick(request, shared_->cancel);
        return;
    }
    // The worker holds the picker and the shared slot, never the GUI's state: an abandoned pick's
    // worker finishes on its own and its answer goes nowhere.
    try {
        std::thread([shared = shared_, picker = std::move(picker), request = std::move(request)] {
            PickResult result = picker->pick(request, shared->cancel);
            {
                std::lock_guard lock(shared->mutex);
                // A cancelled pick stores no answer and requests no repaint.
                if (shared->cancel.cancelled()) return;
                shared->answer = std::move(result);
            }
            gui::request_repaint();
        }).detach();
    } catch (const std::system_error&) {
        state::failed_to_spawn_thread();
    }
}

PendingPick::~PendingPick() {
    // `shared_` is null after a move. Otherwise this cancels without joining, so the GUI does not
    // wait for the worker.
    if (shared_) shared_->cancel.cancel();
}

std::optional<PickResult> PendingPick::take() {
    std::lock_guard lock(shared_->mutex);
    // Hands the answer over once; nullopt means that it has not arrived or was already taken.
    return std::exchange(shared_->answer, std::nullopt);
}

std::optional<std::filesystem::path> open_file(std::string_view title, const FileFilter& filter) {
    return pick_now(PickRequest{PickRequest::Mode::Open, std::string(title), filter, {}});
}

std::optional<std::filesystem::path> save_file(std::string_view title, const FileFilter& filter,
                                               std::string_view proposed_name) {
    return pick_now(PickRequest{PickRequest::Mode::Save, std::string(title), filter, std::string(proposed_name)});
}

}  // namespace tarnwick::jobs
