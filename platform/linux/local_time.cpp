/*
 * Breaks a time down into local calendar fields, reporting conversion failure.
 */
#include "platform/local_time.h"

namespace tarnwick::platform {

bool local_time(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

}  // namespace tarnwick::platform
