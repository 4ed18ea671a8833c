#include "subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

namespace tarnwick::subprocess {
namespace {

void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Keeps our ends of the child's streams above the standard descriptors: if the program was started
// with one of them closed, a pipe could land on 0, 1 or 2 and be overwritten by the child's dup2
// of another stream.
bool lift_above_standard(int& fd) noexcept {
    if (fd < 0 || fd > STDERR_FILENO) return true;
    const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    fd = lifted;
    return fd >= 0;
}

// posix_spawn prepares the child without running our code between fork and exec, where a threaded
// program may only make async-signal-safe calls, and glibc reports a failed exec as its result.
std::optional<pid_t> spawn(const char* path, char* const* argv, int in_fd, int out_fd, int null_fd) {
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
    posix_spawnattr_t attr;
    if (::posix_spawnattr_init(&attr) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return std::nullopt;
    }
    // The program ignores SIGPIPE, and an ignored signal stays ignored across exec; a helper must
    // die on a closed pipe as usual. A blocked signal would be inherited the same way.
    sigset_t dfl;
    ::sigemptyset(&dfl);
    ::sigaddset(&dfl, SIGPIPE);
    sigset_t none;
    ::sigemptyset(&none);
    // Descriptors the program opened without close-on-exec (by a library, say) must not reach a
    // helper, so everything above the three streams is closed in the child.
    const bool ready = ::posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO) == 0 &&
                       ::posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO) == 0 &&
                       ::posix_spawn_file_actions_adddup2(&actions, null_fd, STDERR_FILENO) == 0 &&
                       ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0 &&
                       ::posix_spawnattr_setsigdefault(&attr, &dfl) == 0 &&
                       ::posix_spawnattr_setsigmask(&attr, &none) == 0 &&
                       ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
    pid_t pid = -1;
    const bool started = ready && ::posix_spawn(&pid, path, &actions, &attr, argv, environ) == 0;
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    if (!started) return std::nullopt;
    return pid;
}

}  // namespace

std::optional<std::string> find_program(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    const char* path_env = std::getenv("PATH");
    if (path_env == nullptr) return std::nullopt;
    std::string_view rest(path_env);
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (!entry.empty() && entry.front() == '/') {
            std::string candidate(entry);
            candidate += '/';
            candidate += name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::optional<Child> start(std::string_view program, std::span<const std::string> args, Stdio in, Stdio out) {
    const auto path = find_program(program);
    if (!path) return std::nullopt;

    std::string argv0(program);
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(argv0.data());
    std::vector<std::string> arg_copies(args.begin(), args.end());
    for (auto& a : arg_copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    auto cleanup = [&] {
        close_fd(null_fd);
        close_fd(in_pipe[0]);
        close_fd(in_pipe[1]);
        close_fd(out_pipe[0]);
        close_fd(out_pipe[1]);
    };
    if (null_fd < 0 || (in == Stdio::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
        (out == Stdio::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) || !lift_above_standard(null_fd) ||
        !lift_above_standard(in_pipe[0]) || !lift_above_standard(in_pipe[1]) || !lift_above_standard(out_pipe[0]) ||
        !lift_above_standard(out_pipe[1])) {
        cleanup();
        return std::nullopt;
    }

    const int child_in = in == Stdio::Pipe ? in_pipe[0] : null_fd;
    const int child_out = out == Stdio::Pipe ? out_pipe[1] : null_fd;
    const auto pid = spawn(path->c_str(), argv.data(), child_in, child_out, null_fd);
    if (!pid) {
        cleanup();
        return std::nullopt;
    }

    Child child;
    child.pid = *pid;
    child.stdin_fd = in_pipe[1];
    child.stdout_fd = out_pipe[0];
    in_pipe[1] = -1;
    out_pipe[0] = -1;
    cleanup();
    return child;
}

PollResult poll(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return {PollState::Error, false};
    if (r == 0) return {PollState::Running, false};
    return {PollState::Exited, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

std::optional<bool> wait(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::nullopt;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void kill_and_wait(pid_t pid) {
    ::kill(pid, SIGKILL);
    [[maybe_unused]] auto r = wait(pid);
}

void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] { [[maybe_unused]] auto r = wait(pid); }).detach();
    } catch (...) {
        // No thread: the child stays a zombie until the program ends, which costs a process-table
        // slot but never blocks the caller.
    }
}

}  // namespace tarnwick::subprocess
