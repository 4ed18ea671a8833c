// Windows: the shell opens an http(s) address in the default browser; the Linux launcher's name
// in argv[0] is not used.
#include <windows.h>
#include <shellapi.h>

#include "browser_internal.h"
#include "path_text.h"

namespace tarnwick::browser::detail {

void launch_with_platform(const std::vector<std::string>& argv) {
    if (argv.size() < 2) return;
    // The same UTF-8 to UTF-16 rule as file names, so nothing here can throw.
    const std::wstring address = path_text::from_utf8(argv.back()).native();
    (void)::ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace tarnwick::browser::detail
