// Windows: the program starts no helper programs (the clipboard and the browser have system calls
// of their own there), so no program is ever found and nothing is started.
#include "subprocess.h"

namespace tarnwick::subprocess {

std::optional<std::string> find_program(std::string_view) { return std::nullopt; }

std::optional<Child> start(std::string_view, std::span<const std::string>, Stdio, Stdio) { return std::nullopt; }

PollResult poll(pid_t) { return PollResult{PollState::Error, false}; }

std::optional<bool> wait(pid_t) { return std::nullopt; }

void kill_and_wait(pid_t) {}

void reap_in_background(pid_t) {}

}  // namespace tarnwick::subprocess
