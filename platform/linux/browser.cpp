// Linux: xdg-open picks the desktop's default browser.
#include <span>

#include "browser_internal.h"
#include "subprocess.h"

namespace tarnwick::browser::detail {

void launch_with_platform(const std::vector<std::string>& argv) {
    const std::span<const std::string> args(argv.begin() + 1, argv.end());
    auto child = subprocess::start(argv.front(), args, subprocess::Stdio::Null, subprocess::Stdio::Null);
    // xdg-open may stay until the browser it started exits; it is never waited for here.
    if (child) subprocess::reap_in_background(child->pid);
}

}  // namespace tarnwick::browser::detail
