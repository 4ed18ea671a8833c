// The native open and save file dialogs, asked on a worker thread so that the frame (and with it
// the auto-lock and the reveal countdown) goes on while the user chooses. On Linux the desktop's
// file-chooser portal answers first, then zenity, then kdialog; on Windows the system's common
// item dialog. The picker behind the calls can be replaced, so tests answer without a real dialog;
// nothing here reads or writes the chosen file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::jobs {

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

// Shared by a pick's worker and whoever abandons it. Once abandoned, the dialog still asking is
// ended (a helper program, the system dialog's window) and no new one starts; a portal request
// is closed.
class PickCancel {
  public:
    void cancel();
    bool cancelled() const;
    // Registers how to end the dialog asking now; `end` runs at most once, under this object's
    // lock, from the thread that abandons the pick. False (and the caller ends the dialog itself)
    // when the pick was abandoned already.
    bool attach(std::function<void()> end);
    // After the dialog has ended and before what `end` refers to (a process id, a window) can be
    // reused.
    void detach();
    // Waits up to `wait` for the abandonment; true when it came.
    bool wait_cancelled(std::chrono::milliseconds wait) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool cancelled_ = false;
    std::function<void()> end_;
};

class FilePicker {
  public:
    virtual ~FilePicker() = default;
    // Blocks until the user answers or `cancel` is raised (then the result does not matter).
    virtual PickResult pick(const PickRequest& request, PickCancel& cancel) = 0;
    // A picker that answers without waiting (a test's) is asked in the frame itself.
    virtual bool answers_at_once() const { return false; }
};

// One dialog being asked. The answer is taken once; dropping the handle abandons the dialog.
class PendingPick {
  public:
    // Starts asking; a thread that cannot be started stops the program with "failed to spawn thread".
    explicit PendingPick(PickRequest request);
    ~PendingPick();
    PendingPick(const PendingPick&) = delete;
    PendingPick& operator=(const PendingPick&) = delete;

    // The answer once the user gave it; Unavailable when no way of asking exists here.
    std::optional<PickResult> take();

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// The picker the calls below use (the native one unless replaced); returns the previous one.
// Null puts the native picker back.
std::shared_ptr<FilePicker> set_file_picker(std::shared_ptr<FilePicker> picker);

// Blocking forms on the calling thread, for tools and tests.
std::optional<std::filesystem::path> open_file(std::string_view title, const FileFilter& filter);
std::optional<std::filesystem::path> save_file(std::string_view title, const FileFilter& filter,
                                               std::string_view proposed_name);

// The native picker's way of asking. Platform-dependent.
PickResult pick_natively(const PickRequest& request, PickCancel& cancel);

#if !defined(TARNWICK_WINDOWS_BODIES)
// The Linux ways of asking, in the order pick_natively tries them.
PickResult pick_with_portal(const PickRequest& request, PickCancel& cancel);
PickResult pick_with_zenity(const PickRequest& request, PickCancel& cancel);
PickResult pick_with_kdialog(const PickRequest& request, PickCancel& cancel);

// The local path of a file:// URI as the portal reports it (percent-decoded); none for any other
// scheme, a remote host, or a broken escape.
std::optional<std::filesystem::path> path_from_file_uri(std::string_view uri);

// The helper programs' command lines after the program name.
std::vector<std::string> zenity_arguments(const PickRequest& request);
std::vector<std::string> kdialog_arguments(const PickRequest& request);
#endif

}  // namespace tarnwick::jobs
