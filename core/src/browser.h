// Handing web addresses to the user's default browser. The normaliser turns an entry's free-text
// URL field into a safe http(s) address or refuses it; the opener starts the desktop's launcher
// and forgets it. Nothing but an http or https address ever reaches the launcher, and no failure
// is ever reported: opening a browser is a convenience, not an operation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::browser {

// The normalised address, or none when the text is refused.
std::optional<std::string> normalize_entry_url(std::string_view text);

// Asks the default web browser to open the address; every failure is ignored.
void open_url(std::string_view address);

namespace testing {
// Replaces the launcher: it receives the argument vector (program first) that would be started.
// An empty function puts the real launcher back.
using Launcher = std::function<void(const std::vector<std::string>& argv)>;
void set_launcher(Launcher launcher);
}  // namespace testing

}  // namespace tarnwick::browser
