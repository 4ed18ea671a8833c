// A file picker that answers every request with a path the test chose (or a cancel) and keeps the
// requests, installed in place of the native dialogs for as long as it lives.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/file_dialog.h"

namespace tarnwick::test {

class ScriptedPicker final : public platform::FilePicker {
  public:
    std::optional<std::filesystem::path> pick(const platform::PickRequest& request) override {
        requests.push_back(request);
        return answer;
    }
    std::optional<std::filesystem::path> answer;
    std::vector<platform::PickRequest> requests;
};

// Installs a ScriptedPicker and puts the previous picker back when it goes.
class PickerScope {
  public:
    PickerScope() : picker_(std::make_shared<ScriptedPicker>()), previous_(platform::set_file_picker(picker_)) {}
    ~PickerScope() { platform::set_file_picker(previous_); }
    PickerScope(const PickerScope&) = delete;
    PickerScope& operator=(const PickerScope&) = delete;

    ScriptedPicker& operator*() const { return *picker_; }
    ScriptedPicker* operator->() const { return picker_.get(); }

  private:
    std::shared_ptr<ScriptedPicker> picker_;
    std::shared_ptr<platform::FilePicker> previous_;
};

}  // namespace tarnwick::test
