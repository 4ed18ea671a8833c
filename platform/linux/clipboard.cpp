
// Linux bodies of the clearing clipboard: the wl-clipboard, xclip and xsel programs as child
// processes, and the program's own content recognised by its keyed digest.
#include "clipboard.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "byte_text.h"
#include "subprocess.h"

namespace tarnwick::clipboard {
namespace {

// Each marker has a mutex of its own; no two are ever held together and none is held while a
// tool runs, so the watchdog and the GUI thread never wait on a child process for each other.
std::mutex g_digest_mutex;
std::optional<Digest> g_digest;  // CLIPBOARD_DIGEST

std::mutex g_pending_mutex;
bool g_pending_clear = false;  // CLIPBOARD_PENDING_CLEAR

void remember_copy(const Digest& d) {
    {
        std::lock_guard lock(g_digest_mutex);
        g_digest = d;
    }
    std::lock_guard lock(g_pending_mutex);
    g_pending_clear = true;
}

bool take_pending() {
    std::lock_guard lock(g_pending_mutex);
    return std::exchange(g_pending_clear, false);
}

std::optional<Digest> take_digest() {
    std::lock_guard lock(g_digest_mutex);
    return std::exchange(g_digest, std::nullopt);
}

// Every comparison examines all 32 bytes, so its time says nothing about how much of the
// clipboard's digest matched ours.
bool matches(const Digest& remembered, std::span<const unsigned char> bytes) {
    Digest d = content_digest(bytes);
    bool same = sodium_memcmp(d.data(), remembered.data(), d.size()) == 0;
    if (!same && !bytes.empty() && bytes.back() == '\n') {
        d = content_digest(bytes.first(bytes.size() - 1));
        same = sodium_memcmp(d.data(), remembered.data(), d.size()) == 0;
    }
    sodium_memzero(d.data(), d.size());
    return same;
}

constexpr int kCopyPolls = 50;
constexpr int kClearPolls = 20;
constexpr std::chrono::milliseconds kPollSleep(10);
constexpr std::chrono::milliseconds kReadWait(400);

bool wayland_present() { return std::getenv("WAYLAND_DISPLAY") != nullptr; }

using Args = std::vector<std::string>;

struct ReadPair {
    bool ok = false;
    SecretBytes bytes;
};

// Reads at most limit + 1 bytes, one more than is ever compared, so a longer clipboard still
// differs from a shorter copy. The bytes travel through the channel; if nobody waits any more
// they are wiped when the channel's last end goes.
void reader_thread(int fd, std::size_t limit, std::promise<ReadPair> send) {
    ReadPair pair;
    pair.bytes.reserve(limit + 1);
    pair.bytes.resize(limit + 1);
    std::size_t got = 0;
    pair.ok = true;
    while (got < limit + 1) {
        const ssize_t n = ::read(fd, pair.bytes.data() + got, limit + 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            pair.ok = false;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Shrinking keeps the capacity; the bytes past `got` were never written and are zero.
    pair.bytes.resize(got);
    send.set_value(std::move(pair));
}

// Drives one tool after it was started: a bounded number of exit polls, then the reaper.
// True when it exited 0 or is still running (a tool that serves the selection stays alive).
bool await_tool(pid_t pid, int polls) {
    for (int i = 0; i < polls; ++i) {
        const auto p = subprocess::poll(pid);
        if (p.state == subprocess::PollState::Exited) return p.success;
        if (p.state == subprocess::PollState::Error) return false;
        std::this_thread::sleep_for(kPollSleep);
    }
    subprocess::reap_in_background(pid);
    return true;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Clears with every tool whatever the others did; true when at least one succeeded.
bool run_clear_commands() {
    bool cleared = false;
    if (wayland_present()) cleared |= run_clear_helper("wl-copy", Args{"--clear"});
    cleared |= run_clear_helper("xclip", Args{"-selection", "clipboard", "/dev/null"});
    cleared |= run_clear_helper("xsel", Args{"-b", "-c"});
    return cleared;
}

bool clear_unchanged(const Digest& remembered) {
    std::optional<ClipboardRead> content;
    bool xclip_failed = false;
    if (wayland_present()) {
        auto r = read_with_helper("wl-paste", Args{"--no-newline"});
        if (r.kind == ClipboardRead::Kind::Failed) return false;
        if (r.kind == ClipboardRead::Kind::Content) content = std::move(r);
    }
    if (!content) {
        auto r = read_with_helper("xclip", Args{"-selection", "clipboard", "-out"});
        if (r.kind == ClipboardRead::Kind::Failed) xclip_failed = true;
        if (r.kind == ClipboardRead::Kind::Content) content = std::move(r);
    }
    if (!content) {
        auto r = read_with_helper("xsel", Args{"--clipboard", "--output"});
        if (r.kind == ClipboardRead::Kind::Failed) return false;
        if (r.kind == ClipboardRead::Kind::Content) {
            content = std::move(r);
        } else {
            // No reader could be started at all: the text cannot be checked, and leaving a secret
            // behind is worse than clearing something that might not be ours.
            if (xclip_failed) return false;
            return run_clear_commands();
        }
    }
    const bool same = matches(remembered, content->bytes.bytes());
    content->bytes.clear();
    if (!same) return false;
    return run_clear_commands();
}

}  // namespace

bool run_copy_helper(std::string_view program, std::span<const std::string> args, std::string_view text) {
    auto child = subprocess::start(program, args, subprocess::Stdio::Pipe, subprocess::Stdio::Null);
    if (!child) return false;
    if (!write_all(child->stdin_fd, text)) {
        ::close(child->stdin_fd);
        subprocess::kill_and_wait(child->pid);
        return false;
    }
    ::close(child->stdin_fd);
    return await_tool(child->pid, kCopyPolls);
}

ClipboardRead read_with_helper(std::string_view program, std::span<const std::string> args) {
    ClipboardRead out;
    auto child = subprocess::start(program, args, subprocess::Stdio::Null, subprocess::Stdio::Pipe);
    if (!child) return out;
    if (child->stdout_fd < 0) {
        subprocess::kill_and_wait(child->pid);
        return out;
    }
    std::promise<ReadPair> send;
    auto receive = send.get_future();
    try {
        std::thread(reader_thread, child->stdout_fd, kCompareLimit, std::move(send)).detach();
    } catch (...) {
        ::close(child->stdout_fd);
        subprocess::kill_and_wait(child->pid);
        return out;
    }
    if (receive.wait_for(kReadWait) != std::future_status::ready) {
        subprocess::kill_and_wait(child->pid);
        return out;
    }
    ReadPair pair;
    try {
        pair = receive.get();
    } catch (...) {
        subprocess::kill_and_wait(child->pid);
        return out;
    }
    const auto exited = subprocess::wait(child->pid);
    if (!exited) return out;  // pair.bytes is wiped on release
    if (*exited && pair.ok) {
        out.kind = ClipboardRead::Kind::Content;
        out.bytes = std::move(pair.bytes);
    } else {
        out.kind = ClipboardRead::Kind::Failed;
    }
    return out;
}

bool run_clear_helper(std::string_view program, std::span<const std::string> args) {
    auto child = subprocess::start(program, args, subprocess::Stdio::Null, subprocess::Stdio::Null);
    if (!child) return false;
    return await_tool(child->pid, kClearPolls);
}

Result<void, ClipboardError> copy_text(std::string_view text) {
    bool copied = false;
    if (wayland_present()) {
        copied = run_copy_helper("wl-copy", Args{"--sensitive"}, text) || run_copy_helper("wl-copy", Args{}, text);
    }
    if (!copied) copied = run_copy_helper("xclip", Args{"-selection", "clipboard", "-in"}, text);
    if (!copied) copied = run_copy_helper("xsel", Args{"--clipboard", "--input"}, text);
    if (!copied) return fail(ClipboardError::NoLinuxUtility);
    remember_copy(content_digest(byte_text::as_bytes(text)));
    return {};
}

Result<bool, ClipboardError> clear_if_unchanged() {
    // Both markers are consumed before any tool runs, so a second call (from the watchdog, say)
    // finds nothing to do even while the first is still waiting on a tool.
    if (!take_pending()) return false;
    const auto remembered = take_digest();
    if (!remembered) return false;
    return clear_unchanged(*remembered);
}

namespace testing {
void reset() {
    take_pending();
    take_digest();
}
}  // namespace testing

}  // namespace tarnwick::clipboard
