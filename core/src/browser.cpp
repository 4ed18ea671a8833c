#include "browser.h"

#include <mutex>

#include "browser_internal.h"
#include "url.h"
#include "utf8.h"

namespace tarnwick::browser {
namespace {

std::mutex g_launcher_mutex;
testing::Launcher g_launcher;  // empty: the platform launcher

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

bool is_web_address(const url::Url& u) { return u.scheme == "http" || u.scheme == "https"; }

using detail::launch_with_platform;

}  // namespace

std::optional<std::string> normalize_entry_url(std::string_view text) {
    const std::string_view trimmed = utf8::trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    for (std::size_t i = 0; i < trimmed.size();) {
        // Text that is not UTF-8 has no meaning as an address; guessing one is worse than refusing.
        // Overlong forms count as not UTF-8: one could spell a control character the check below
        // would not see.
        const std::size_t len = utf8::sequence_length(trimmed, i);
        if (len == 0) return std::nullopt;
        const char32_t c = utf8::decode(trimmed, i, len);
        if (utf8::is_white_space(c) || is_control(c)) return std::nullopt;
        i += len;
    }

    std::string candidate;
    if (trimmed.find("://") != std::string_view::npos) {
        candidate = trimmed;
    } else if (trimmed.starts_with("//")) {
        return std::nullopt;
    } else {
        candidate = "https://";
        candidate += trimmed;
    }

    const auto parsed = url::parse(candidate);
    if (!parsed || !is_web_address(*parsed) || parsed->host.empty()) return std::nullopt;
    if (!parsed->username.empty() || !parsed->password.empty()) return std::nullopt;
    return parsed->href;
}

void open_url(std::string_view address) {
    // The authorization screen opens addresses without the normaliser; a launcher handed
    // "file:///..." or an option-like text would do far more than show a web page.
    const auto parsed = url::parse(address);
    if (!parsed || !is_web_address(*parsed)) return;
    std::vector<std::string> argv{"xdg-open", std::string(address)};
    testing::Launcher injected;
    {
        std::lock_guard lock(g_launcher_mutex);
        injected = g_launcher;
    }
    if (injected)
        injected(argv);
    else
        launch_with_platform(argv);
}

namespace testing {
void set_launcher(Launcher launcher) {
    std::lock_guard lock(g_launcher_mutex);
    g_launcher = std::move(launcher);
}
}  // namespace testing

}  // namespace tarnwick::browser
