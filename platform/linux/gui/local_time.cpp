/*
 * Converts into the caller's struct, not a shared static one; false on failure.
 */
#include "gui/local_time.h"

namespace tarnwick::gui {

bool local_time(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

}  // namespace tarnwick::gui
