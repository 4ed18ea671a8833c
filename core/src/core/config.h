// The user's settings in config.json: the record, where the file lives, and reading and writing
// it. Reading never fails (a missing or malformed file gives the defaults) and writes nothing;
// writing replaces the file atomically. Both directions clamp the two times into their bounds.
// When to save, and whether a portable session saves at all, is the callers' decision.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "result.h"

namespace tarnwick::core {

inline constexpr std::uint64_t kMinInactivityTimeoutSecs = 10;
inline constexpr std::uint64_t kMaxInactivityTimeoutSecs = 3600;
inline constexpr std::uint64_t kMinClipboardTimeoutSecs = 5;
inline constexpr std::uint64_t kMaxClipboardTimeoutSecs = 300;

// Fields in the order they are written.
struct AppConfig {
    std::uint64_t inactivity_timeout_secs = 120;  // idle time before the vault is saved and locked
    std::uint64_t clipboard_timeout_secs = 30;    // time before a copied secret is cleared
    bool hide_portable_warning = false;           // skip the portable-mode caution
    bool prevent_screen_capture = true;           // acted on by the Windows build only; kept as is here

    friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// The settings file: config.json in the override, else in a portable directory that holds a
// vault, else in the per-user configuration directory, else relative to the current directory.
std::filesystem::path config_path();

// The settings from config_path(), clamped; the defaults when the file is missing, unreadable,
// not a JSON object, holds a known key twice or with a value of the wrong type (a string, a
// negative, fractional or over-64-bit number, a non-boolean flag). Unknown keys are ignored.
AppConfig load_config();

// Clamps config in place and returns a copy of the result.
AppConfig clamp_config(AppConfig& config);

// Writes a clamped copy of config (the caller's value is left alone) as pretty JSON, creating the
// configuration directory (private) when missing. The error is the system's text with its error
// number; the previous file is then unchanged.
Result<void, std::string> save_config(const AppConfig& config);

}  // namespace tarnwick::core
