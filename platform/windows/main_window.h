// The program's main window as Windows knows it, for the system dialogs it owns (a dialog without
// an owner can fall behind the window it belongs to). Set once by start-up's
// attach_native_window; null until then and in programs without a window. Kept beside the file
// dialogs (jobs/file_dialog.cpp), which every program with a window links.
#pragma once

#include <windows.h>

namespace tarnwick::platform {

HWND main_window();
void set_main_window(HWND window);

}  // namespace tarnwick::platform
