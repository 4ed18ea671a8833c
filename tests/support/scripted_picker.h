// A file picker that answers every request with a path the test chose (or a cancel, or "no way of
// asking") and keeps the requests, installed in place of the native dialogs for as long as it
// lives. Held, it asks on a worker like the native one and answers only when released, so a test
// can run frames while the dialog is open and see it abandoned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "jobs/file_dialog.h"

namespace tarnwick::test {

class ScriptedPicker final : public jobs::FilePicker {
  public:
    jobs::PickResult pick(const jobs::PickRequest& request, jobs::PickCancel& cancel) override {
        std::unique_lock lock(mutex_);
        requests.push_back(request);
        asked_ = true;
        changed_.notify_all();
        while (hold && !released_) {
            lock.unlock();
            const bool abandoned = cancel.wait_cancelled(std::chrono::milliseconds(5));
            lock.lock();
            if (abandoned) {
                abandoned_ = true;
                changed_.notify_all();
                return {jobs::PickResult::Status::Cancelled, {}};
            }
        }
        released_ = false;
        if (unavailable) return {};
        if (!answer) return {jobs::PickResult::Status::Cancelled, {}};
        return {jobs::PickResult::Status::Chosen, *answer};
    }
    bool answers_at_once() const override { return !hold; }

    // For a held picker: blocks until the dialog is being asked / was abandoned (true), or until a
    // generous bound passes so that a fault fails the test instead of hanging it (false).
    bool wait_until_asked() {
        return wait_for([this] { return asked_; });
    }
    bool wait_until_abandoned() {
        return wait_for([this] { return abandoned_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
    }

    std::optional<std::filesystem::path> answer;
    bool unavailable = false;
    bool hold = false;
    std::vector<jobs::PickRequest> requests;

  private:
    template <typename Done>
    bool wait_for(Done done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), done);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    bool abandoned_ = false;
    bool released_ = false;
};

// Installs a ScriptedPicker and puts the previous picker back when it goes.
class PickerScope {
  public:
    PickerScope() : picker_(std::make_shared<ScriptedPicker>()), previous_(jobs::set_file_picker(picker_)) {}
    ~PickerScope() { jobs::set_file_picker(previous_); }
    PickerScope(const PickerScope&) = delete;
    PickerScope& operator=(const PickerScope&) = delete;

    ScriptedPicker& operator*() const { return *picker_; }
    ScriptedPicker* operator->() const { return picker_.get(); }

  private:
    std::shared_ptr<ScriptedPicker> picker_;
    std::shared_ptr<jobs::FilePicker> previous_;
};

}  // namespace tarnwick::test
