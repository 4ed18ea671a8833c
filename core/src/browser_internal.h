// The platform part of browser (platform/<name>/browser.cpp).
#pragma once

#include <string>
#include <vector>

namespace tarnwick::browser::detail {

// Starts the launcher for argv (the Linux launcher first, the checked address last) and forgets
// it; every failure is ignored.
void launch_with_platform(const std::vector<std::string>& argv);

}  // namespace tarnwick::browser::detail
