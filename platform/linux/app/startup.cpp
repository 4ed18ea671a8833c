/*
 * With SIGPIPE ignored, writing to a closed pipe fails with EPIPE.
 */
#include "app/startup.h"

#include <csignal>

namespace tarnwick::app {

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

void attach_native_window(SDL_Window* /*window*/) {}

}  // namespace tarnwick::app
