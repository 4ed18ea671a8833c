// The broken-down local time of a Unix time, for the texts that show one. Platform-dependent: the
// C library's reentrant form differs between the builds.
#pragma once

#include <ctime>

namespace tarnwick::gui {

// False when the time cannot be represented in the local calendar.
bool local_time(std::time_t t, std::tm& out);

}  // namespace tarnwick::gui
