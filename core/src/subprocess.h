// Child processes for the desktop helper programs (clipboard tools, the browser launcher). Programs
// are looked up only in absolute PATH entries and started with posix_spawn from an argument vector,
// never through a shell; the child gets no descriptor of ours beyond its three standard streams, the
// default SIGPIPE action and no blocked signals. Nothing here knows what the programs are for.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::subprocess {

// Where one standard stream of the child goes: the null device, or a pipe to us.
enum class Stdio { Null, Pipe };

struct Child {
    pid_t pid = -1;
    int stdin_fd = -1;   // our writing end when standard input is piped, else -1
    int stdout_fd = -1;  // our reading end when standard output is piped, else -1
};

// The absolute path of an executable regular file called `name` in the first absolute PATH entry
// that has one. Empty and relative entries are skipped: they would resolve against the working
// folder, where anyone who can drop a file could receive the secret being copied.
std::optional<std::string> find_program(std::string_view name);

// Starts `program` (found with find_program) with `args` after argv[0]; standard error always goes
// to the null device. None when the program is not found or could not be executed.
std::optional<Child> start(std::string_view program, std::span<const std::string> args, Stdio in, Stdio out);

enum class PollState { Running, Exited, Error };
struct PollResult {
    PollState state = PollState::Error;
    bool success = false;  // exited normally with status 0
};
// Checks without blocking whether the child has ended; an ended child is reaped.
PollResult poll(pid_t pid);
// Blocks until the child ends. None when it cannot be waited for; otherwise whether it exited 0.
std::optional<bool> wait(pid_t pid);
// Kills the child and reaps it.
void kill_and_wait(pid_t pid);
// Leaves a child that is still running to a detached thread that reaps it whenever it ends, so
// no zombie is left behind and the caller does not block on it.
void reap_in_background(pid_t pid);

}  // namespace tarnwick::subprocess
