// The native open and save file dialogs: one blocking call on the GUI thread that gives the chosen
// path or nothing. On Linux the desktop's file-chooser portal answers first, then zenity, then
// kdialog. The picker behind the calls can be replaced, so tests answer without a real dialog;
// nothing here reads or writes the chosen file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

// One named filter, e.g. "Encrypted Vault" with the extension "enc" (no dot).
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct PickRequest {
    enum class Mode { Open, Save };
    Mode mode = Mode::Open;
    std::string title;
    FileFilter filter;
    std::string proposed_name;  // save mode only
};

// What one way of asking gave: a path, the user's refusal, or no such dialog on this desktop
// (the next way is tried only then).
struct PickResult {
    enum class Status { Chosen, Cancelled, Unavailable };
    Status status = Status::Unavailable;
    std::filesystem::path path;
};

class FilePicker {
  public:
    virtual ~FilePicker() = default;
    // Blocks until the user answers.
    virtual std::optional<std::filesystem::path> pick(const PickRequest& request) = 0;
};

// The picker the calls below use (the native one unless replaced); returns the previous one.
// Null puts the native picker back.
std::shared_ptr<FilePicker> set_file_picker(std::shared_ptr<FilePicker> picker);

std::optional<std::filesystem::path> open_file(std::string_view title, const FileFilter& filter);
std::optional<std::filesystem::path> save_file(std::string_view title, const FileFilter& filter,
                                               std::string_view proposed_name);

// The native ways of asking, in the order the native picker tries them. Platform-dependent.
PickResult pick_with_portal(const PickRequest& request);
PickResult pick_with_zenity(const PickRequest& request);
PickResult pick_with_kdialog(const PickRequest& request);

// The local path of a file:// URI as the portal reports it (percent-decoded); none for any other
// scheme, a remote host, or a broken escape.
std::optional<std::filesystem::path> path_from_file_uri(std::string_view uri);

// The helper programs' command lines after the program name.
std::vector<std::string> zenity_arguments(const PickRequest& request);
std::vector<std::string> kdialog_arguments(const PickRequest& request);

}  // namespace tarnwick::platform
