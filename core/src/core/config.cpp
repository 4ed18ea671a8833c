#include "core/config.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/paths.h"
#include "fsutil.h"
#include "json.h"
#include "secret.h"

namespace tarnwick::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInactivityKey = "inactivity_timeout_secs";
constexpr std::string_view kClipboardKey = "clipboard_timeout_secs";
constexpr std::string_view kHidePortableWarningKey = "hide_portable_warning";
constexpr std::string_view kPreventScreenCaptureKey = "prevent_screen_capture";

// A few hundred bytes in practice; anything far larger is not ours and gives the defaults
// without being read.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// The settings the text holds, unclamped; none when the file as a whole must be ignored.
std::optional<AppConfig> parse_config(std::span<const unsigned char> bytes) {
    // The strict reader refuses a key given twice anywhere, as well as anything but one value.
    auto parsed = json::parse(bytes);
    if (!parsed.has_value() || !parsed->is_object()) return std::nullopt;
    const json::Value::object_t& members = parsed->get_ref<const json::Value::object_t&>();
    const auto find = [&](std::string_view key) -> const json::Value* {
        auto it = members.find(json::String(key.data(), key.size()));
        return it == members.end() ? nullptr : &it->second;
    };

    AppConfig config;
    // A null value is a value of the wrong type here, not a missing key.
    if (const json::Value* v = find(kInactivityKey)) {
        auto n = json::as_u64(*v, kInactivityKey);
        if (!n.has_value()) return std::nullopt;
        config.inactivity_timeout_secs = *n;
    }
    if (const json::Value* v = find(kClipboardKey)) {
        auto n = json::as_u64(*v, kClipboardKey);
        if (!n.has_value()) return std::nullopt;
        config.clipboard_timeout_secs = *n;
    }
    if (const json::Value* v = find(kHidePortableWarningKey)) {
        auto b = json::as_bool(*v, kHidePortableWarningKey);
        if (!b.has_value()) return std::nullopt;
        config.hide_portable_warning = *b;
    }
    if (const json::Value* v = find(kPreventScreenCaptureKey)) {
        auto b = json::as_bool(*v, kPreventScreenCaptureKey);
        if (!b.has_value()) return std::nullopt;
        config.prevent_screen_capture = *b;
    }
    return config;
}

void append_member(SecretBytes& out, std::string_view key, std::string_view value, bool last) {
    out.append("  \"");
    out.append(key);
    out.append("\": ");
    out.append(value);
    out.append(last ? "\n" : ",\n");
}

// One key per line, two-space indent, and no line end after the closing brace.
SecretBytes render_config(const AppConfig& config) {
    SecretBytes out(128);
    out.append("{\n");
    append_member(out, kInactivityKey, std::to_string(config.inactivity_timeout_secs), false);
    append_member(out, kClipboardKey, std::to_string(config.clipboard_timeout_secs), false);
    append_member(out, kHidePortableWarningKey, config.hide_portable_warning ? "true" : "false", false);
    append_member(out, kPreventScreenCaptureKey, config.prevent_screen_capture ? "true" : "false", true);
    out.append("}");
    return out;
}

}  // namespace

fs::path config_path() {
    if (auto dir = core::data_dir_override()) return *dir / core::kConfigFile;
    if (auto dir = core::portable_data_dir()) return *dir / core::kConfigFile;
    if (auto dir = core::user_config_dir()) return *dir / core::kConfigFile;
    return fs::path(core::kConfigFile);
}

AppConfig clamp_config(AppConfig& config) {
    config.inactivity_timeout_secs =
        std::clamp(config.inactivity_timeout_secs, kMinInactivityTimeoutSecs, kMaxInactivityTimeoutSecs);
    config.clipboard_timeout_secs =
        std::clamp(config.clipboard_timeout_secs, kMinClipboardTimeoutSecs, kMaxClipboardTimeoutSecs);
    return config;
}

AppConfig load_config() {
    const fs::path path = config_path();
    // A link is followed: the file holds no secret, and a settings file kept elsewhere and
    // linked in is an ordinary set-up.
    const auto bytes = fsutil::read_file(path, kMaxConfigBytes, fsutil::FinalLink::Follow);
    if (!bytes.has_value()) return AppConfig{};
    std::optional<AppConfig> config = parse_config(bytes->span());
    if (!config) return AppConfig{};
    return clamp_config(*config);
}

Result<void, std::string> save_config(const AppConfig& config) {
    const fs::path path = config_path();
    AppConfig clamped = config;
    clamp_config(clamped);
    // The SecretBytes wipes its used length and whole capacity when it goes, on either outcome.
    const SecretBytes text = render_config(clamped);
    if (auto written = fsutil::write_atomic(path, text.span()); !written.has_value())
        return fail(fsutil::to_string(written.error()));
    return {};
}

}  // namespace tarnwick::core
