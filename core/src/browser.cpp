#include "browser.h"

#include <mutex>

#include "url.h"
#include "utf8.h"

namespace tarnwick::browser {
namespace {

std::mutex g_launcher_mutex;
testing::Launcher g_launcher;  // empty: the platform launcher

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 character at `i`; an invalid sequence yields kInvalid and one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return kInvalid;
    }
    char32_t cp = len == 1 ? b0 : b0 & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xc0) != 0x80) {
            ++i;
            return kInvalid;
        }
        cp = (cp << 6) | (b & 0x3f);
    }
    i += len;
    return cp;
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

bool is_web_address(const url::Url& u) { return u.scheme == "http" || u.scheme == "https"; }

void launch_with_platform(const std::vector<std::string>& argv);

}  // namespace

std::optional<std::string> normalize_entry_url(std::string_view text) {
    const std::string_view trimmed = utf8::trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    for (std::size_t i = 0; i < trimmed.size();) {
        const char32_t c = next_code_point(trimmed, i);
        // Text that is not UTF-8 has no meaning as an address; guessing one is worse than refusing.
        if (c == kInvalid || utf8::is_white_space(c) || is_control(c)) return std::nullopt;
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

// ---------------------------------------------------------------------------------------------
// Linux: xdg-open picks the desktop's default browser.
// ---------------------------------------------------------------------------------------------

#include <span>

#include "subprocess.h"

namespace tarnwick::browser {
namespace {

void launch_with_platform(const std::vector<std::string>& argv) {
    const std::span<const std::string> args(argv.begin() + 1, argv.end());
    auto child = subprocess::start(argv.front(), args, subprocess::Stdio::Null, subprocess::Stdio::Null);
    // xdg-open may stay until the browser it started exits; it is never waited for here.
    if (child) subprocess::reap_in_background(child->pid);
}

}  // namespace
}  // namespace tarnwick::browser
