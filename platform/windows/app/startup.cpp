// Windows: no SIGPIPE (a write to a closed pipe already fails), and the SDL window's Win32 handle
// goes to the capture setting (SetWindowDisplayAffinity) and to the file dialogs as their owner.
#include "app/startup.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include "hardening.h"
#include "main_window.h"

namespace tarnwick::app {

void ignore_broken_pipes() {}

void attach_native_window(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE) return;
    // Only a Win32 window has a display affinity.
    if (info.subsystem != SDL_SYSWM_WINDOWS) return;
    platform::set_main_window(info.info.win.window);
    hardening::attach_capture_window(info.info.win.window);
}

}  // namespace tarnwick::app
