// Linux: the desktop's file-chooser portal over sd-bus, then the zenity and kdialog programs.
#include "jobs/file_dialog.h"

#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "log.h"
#include "subprocess.h"

namespace tarnwick::jobs {
namespace {

constexpr std::string_view kTarget = "Tarnwick::app";

// Returns -1 for anything that is not a hex digit, which path_from_file_uri tests before it
// combines two digits; 'b' and 'B' both give 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Extensions are held without their dot: "png" and "jpg" become "*.png *.jpg". Both helper
// programs take this joined form, while the portal gets one entry per extension from
// append_options.
std::string patterns(const FileFilter& filter) {
    std::string out;
    for (const std::string& ext : filter.extensions) {
        if (!out.empty()) out += ' ';
        out += "*." + ext;
    }
    return out;
}

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalObject = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

// Flushes queued messages and closes the connection before dropping the reference, so the bus does
// not outlive the pick that opened it.
struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// Filled in by on_response through its userdata pointer. A result still at its default when done
// is set means the portal could not ask, and pick_natively moves on.
struct PortalAnswer {
    bool done = false;
    PickResult result;
};

// The first entry of the response's "uris" (type as), or none.
std::optional<std::string> first_uri(sd_bus_message* m) {
    std::optional<std::string> uri;
    // Reading goes on from the message's own cursor: on_response has already taken the leading
    // code, so the array of options comes next.
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") <= 0) return std::nullopt;
    while (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0) return std::nullopt;
        // A value under another key, or a "uris" value that is not an array of strings, is skipped
        // whole, because a dict entry can be left only once its contents are consumed.
        if (std::string_view(key) == "uris" && sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "as") > 0) {
            if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s") > 0) {
                // Every element read, so that leaving the array cannot fail on unread data.
                const char* each = nullptr;
                while (sd_bus_message_read(m, "s", &each) > 0) {
                    // Copied into a string here, since the pointer refers to memory owned by the
                    // message.
                    if (!uri) uri = each;
                }
                sd_bus_message_exit_container(m);
            }
            sd_bus_message_exit_container(m);
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return std::nullopt;
        }
        sd_bus_message_exit_container(m);
    }
    return uri;
}

// Runs inside sd_bus_process, on the thread that waits in pick_with_portal. done is set before
// anything is read, so even a malformed response ends that wait.
int on_response(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto* answer = static_cast<PortalAnswer*>(userdata);
    answer->done = true;
    std::uint32_t code = 2;
    if (sd_bus_message_read(m, "u", &code) < 0) return 0;
    if (code == 1) {
        answer->result.status = PickResult::Status::Cancelled;
    } else if (code == 0) {
        const std::optional<std::string> uri = first_uri(m);
        std::optional<std::filesystem::path> path = uri ? path_from_file_uri(*uri) : std::nullopt;
        // An answer without a usable local path is a refusal, not a reason to ask again elsewhere.
        answer->result.status = path ? PickResult::Status::Chosen : PickResult::Status::Cancelled;
        if (path) answer->result.path = std::move(*path);
    }
    // Any other code: the portal could not ask; the next way does.
    return 0;
}

// r carries the first failure through the whole chain: once it is negative nothing more is
// appended, and the caller gives the message up. The token must be the one that ends the path
// pick_with_portal subscribes to, or the answer arrives on another object.
int append_options(sd_bus_message* m, const PickRequest& request, const std::string& token) {
    int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "handle_token", "s", token.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "modal", "b", 1);
    if (r >= 0 && request.mode == PickRequest::Mode::Save && !request.proposed_name.empty()) {
        r = sd_bus_message_append(m, "{sv}", "current_name", "s", request.proposed_name.c_str());
    }
    if (r >= 0 && !request.filter.extensions.empty()) {
        // filters: a(sa(us)), 0 marking a glob pattern.
        r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", "filters");
        if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, "a(sa(us))");
        if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "(sa(us))");
        if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_STRUCT, "sa(us)");
        if (r >= 0) r = sd_bus_message_append(m, "s", request.filter.name.c_str());
        if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "(us)");
        for (const std::string& ext : request.filter.extensions) {
            // The arguments are variadic, so the type must match the signature exactly: "u" needs
            // an unsigned 32-bit value. The temporary pattern lives until the call returns, by
            // which time sd-bus has copied it.
            if (r >= 0) r = sd_bus_message_append(m, "(us)", 0U, ("*." + ext).c_str());
        }
        // Five containers are open here: the pattern array, the struct, the filter array, the
        // variant and the dict entry. The options array opened at the top is closed separately
        // below, with or without a filter.
        for (int i = 0; i < 5 && r >= 0; ++i) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// Runs a chooser that prints the chosen path on its standard output. A helper that cannot be
// started gives the default result, so pick_natively tries the next one; once it has run, a failed
// exit or empty output counts as the user's cancel.
PickResult run_helper(std::string_view program, const std::vector<std::string>& args, PickCancel& cancel) {
    const std::optional<subprocess::Child> child =
        subprocess::start(program, args, subprocess::Stdio::Null, subprocess::Stdio::Pipe);
    if (!child) return {};
    // A refused attach means the pick is already abandoned. Nothing else will signal or reap this
    // child, so both are done here, along with closing the pipe.
    if (!cancel.attach([pid = child->pid] { (void)::kill(pid, SIGTERM); })) {
        ::close(child->stdout_fd);
        subprocess::kill_and_wait(child->pid);
        return PickResult{PickResult::Status::Cancelled, {}};
    }
    std::string out;
    char chunk[1024];
    for (;;) {
        // Blocks until the helper closes its output. Cancelling works through this too: the
        // SIGTERM ends the helper, its end of the pipe closes, and the read returns 0.
        const ssize_t n = ::read(child->stdout_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(child->stdout_fd);
    // Waited for without reaping first, so that an abandonment racing with the exit signals this
    // child and never a process that inherited its id.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    // Has to stand between the two waits: once the child is reaped below, its id may be given to
    // another process.
    cancel.detach();
    const std::optional<bool> success = subprocess::wait(child->pid);
    // Checked before the exit status, because a helper ended by SIGTERM looks like a failure, and
    // a path printed just before the abandonment must be dropped.
    if (cancel.cancelled()) return PickResult{PickResult::Status::Cancelled, {}};
    if (!success) return {};
    PickResult result;
    result.status = PickResult::Status::Cancelled;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // A failed exit keeps the Cancelled status rather than Unavailable, so closing one dialog does
    // not bring up another.
    if (*success && !out.empty()) {
        result.status = PickResult::Status::Chosen;
        result.path = std::filesystem::path(out);
    }
    return result;
}

// Closes the portal's request, so the portal takes its dialog down; the answer is not awaited.
void close_portal_request(sd_bus* bus, const std::string& handle) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    (void)sd_bus_call_method(bus, kPortalService, handle.c_str(), kRequest, "Close", &error, &reply, "");
    // Freeing an unset error and unreferencing a null reply do nothing, so a failed call needs no
    // branch of its own.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
}

}  // namespace

// Tries the ways in a fixed order and stops at the first that gives a definite answer. Only
// Unavailable leads on to the next, so a user who cancels is not asked again.
PickResult pick_natively(const PickRequest& request, PickCancel& cancel) {
    for (PickResult (*way)(const PickRequest&, PickCancel&) : {pick_with_portal, pick_with_zenity, pick_with_kdialog}) {
        // Asked before each way, so that a pick abandoned while one was failing does not open the
        // next dialog.
        if (cancel.cancelled()) return PickResult{PickResult::Status::Cancelled, {}};
        PickResult result = way(request, cancel);
        if (result.status != PickResult::Status::Unavailable) return result;
    }
    log::warn(kTarget, "No native file dialog available (portal, zenity, kdialog)");
    return {};
}

std::optional<std::filesystem::path> path_from_file_uri(std::string_view uri) {
    constexpr std::string_view kScheme = "file://";
    if (!uri.starts_with(kScheme)) return std::nullopt;
    uri.remove_prefix(kScheme.size());
    const std::size_t slash = uri.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = uri.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    std::string path;
    for (std::size_t i = slash; i < uri.size(); ++i) {
        if (uri[i] != '%') {
            path += uri[i];
            continue;
        }
        // Both digits must lie inside the text: in "/a%2" the percent sign is at 2 and the size is
        // 4, so 2 + 2 reaches the end and the URI is refused.
        if (i + 2 >= uri.size()) return std::nullopt;
        const int hi = hex_value(uri[i + 1]);
        const int lo = hex_value(uri[i + 2]);
        // A decoded NUL would cut the path short wherever it is passed on.
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
        // Decodes one byte at a time, so "%C3%A9" yields the bytes 195 and 169, a single UTF-8
        // character.
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return std::filesystem::path(path);
}

// Each element reaches the program as one argument with no shell between, so spaces in a title or
// filter need no quoting. The filter reads name first, as in "Images | *.png *.jpg".
std::vector<std::string> zenity_arguments(const PickRequest& request) {
    std::vector<std::string> args{"--file-selection", "--title=" + request.title};
    if (request.mode == PickRequest::Mode::Save) {
        args.emplace_back("--save");
        args.emplace_back("--confirm-overwrite");
        if (!request.proposed_name.empty()) args.push_back("--filename=" + request.proposed_name);
    }
    if (!request.filter.extensions.empty()) {
        args.push_back("--file-filter=" + request.filter.name + " | " + patterns(request.filter));
    }
    return args;
}

std::vector<std::string> kdialog_arguments(const PickRequest& request) {
    const bool save = request.mode == PickRequest::Mode::Save;
    std::vector<std::string> args{save ? "--getsavefilename" : "--getopenfilename"};
    // The start location is positional and the filter follows it, so "." holds its place when no
    // name is proposed; without it the filter would be taken as the location.
    args.push_back(save && !request.proposed_name.empty() ? request.proposed_name : std::string("."));
    // The reverse of zenity's order: patterns first, then the name, as in "*.png *.jpg|Images".
    if (!request.filter.extensions.empty()) args.push_back(patterns(request.filter) + "|" + request.filter.name);
    args.emplace_back("--title");
    args.push_back(request.title);
    return args;
}

// The method call returns only a request handle; the user's choice comes later as a Response
// signal on that object. Failures return the default result, which sends pick_natively on to
// zenity.
PickResult pick_with_portal(const PickRequest& request, PickCancel& cancel) {
    sd_bus* raw_bus = nullptr;
    if (sd_bus_open_user(&raw_bus) < 0) return {};
    const Bus bus(raw_bus);
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus.get(), &unique) < 0 || unique == nullptr) return {};
    // The portal names the request object after our connection: ":1.42" becomes "1_42".
    std::string sender(unique[0] == ':' ? unique + 1 : unique);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    const std::string token = "tarnwick" + std::to_string(::getpid());
    // For the connection ":1.42" and process 1234 this gives
    // "/org/freedesktop/portal/desktop/request/1_42/tarnwick1234".
    std::string handle = std::string(kPortalObject) + "/request/" + sender + "/" + token;

    // Declared before the slot, so it is destroyed after it: the handler holds a pointer to this
    // object and must be unsubscribed first.
    PortalAnswer answer;
    // Subscribed before the call, so an answer that comes at once is not missed.
    sd_bus_slot* raw_slot = nullptr;
    if (sd_bus_match_signal(bus.get(), &raw_slot, nullptr, handle.c_str(), kRequest, "Response", on_response, &answer) <
        0) {
        return {};
    }
    Slot slot(raw_slot);

    sd_bus_message* raw_call = nullptr;
    const char* method = request.mode == PickRequest::Mode::Save ? "SaveFile" : "OpenFile";
    if (sd_bus_message_new_method_call(bus.get(), &raw_call, kPortalService, kPortalObject, kFileChooser, method) < 0) {
        return {};
    }
    const Message call(raw_call);
    // The body must follow the method's signature: two strings, then the options array that
    // append_options writes.
    if (sd_bus_message_append(call.get(), "ss", "", request.title.c_str()) < 0) return {};
    if (append_options(call.get(), request, token) < 0) return {};

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw_reply = nullptr;
    const int called = sd_bus_call(bus.get(), call.get(), 0, &error, &raw_reply);
    sd_bus_error_free(&error);
    if (called < 0) return {};  // no portal service: ServiceUnknown
    const Message reply(raw_reply);
    // Points into the reply, which therefore has to stay alive until the path is compared and
    // copied into handle.
    const char* returned = nullptr;
    if (sd_bus_message_read(reply.get(), "o", &returned) < 0 || returned == nullptr) return {};
    if (handle != returned) {
        // Portals before version 0.9 choose the object themselves.
        handle = returned;
        slot.reset();
        raw_slot = nullptr;
        if (sd_bus_match_signal(bus.get(), &raw_slot, nullptr, handle.c_str(), kRequest, "Response", on_response,
                                &answer) < 0) {
            return {};
        }
        slot.reset(raw_slot);
    }
    // The dialog stays open for as long as the user takes; the wait wakes now and then to see
    // whether the pick was abandoned (a lock), which takes the dialog down.
    constexpr std::uint64_t kAbandonCheckMicros = 100'000;
    while (!answer.done) {
        if (cancel.cancelled()) {
            close_portal_request(bus.get(), handle);
            return PickResult{PickResult::Status::Cancelled, {}};
        }
        const int processed = sd_bus_process(bus.get(), nullptr);
        if (processed < 0) return {};
        // A positive result means something was handled and more may be queued, so done is tested
        // again without sleeping. Only an idle bus gets to the wait, which lasts at most 0.1 s
        // before cancellation is checked.
        if (processed > 0) continue;
        const int waited = sd_bus_wait(bus.get(), kAbandonCheckMicros);
        if (waited < 0 && waited != -EINTR) return {};
    }
    return answer.result;
}

// Without zenity on the PATH the helper does not start, and the result is Unavailable.
PickResult pick_with_zenity(const PickRequest& request, PickCancel& cancel) {
    return run_helper("zenity", zenity_arguments(request), cancel);
}

PickResult pick_with_kdialog(const PickRequest& request, PickCancel& cancel) {
    return run_helper("kdialog", kdialog_arguments(request), cancel);
}

}  // namespace tarnwick::jobs
