#include "gui/local_time.h"

namespace tarnwick::gui {

// The C runtime's reentrant form, with its arguments the other way round and an error number.
bool local_time(std::time_t t, std::tm& out) { return ::localtime_s(&out, &t) == 0; }

}  // namespace tarnwick::gui
