/*
 * Makes writes to a closed pipe fail instead of ending the program.
 */
#include "platform/startup.h"

#include <csignal>

namespace tarnwick::platform {

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

void attach_native_window(SDL_Window* /*window*/) {}

}  // namespace tarnwick::platform
