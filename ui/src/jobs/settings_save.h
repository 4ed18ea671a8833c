// The settings written to config.json by "Save & Close". The dialog closes in the frame of the
// click, with the settings already live; the write runs as a job and its toast comes when it ends.
// The settings are the App's, not the session's: a lock while the write runs does not stop it (the
// user pressed Save), only its toast is dropped with the session. Writes land in the order of the
// clicks: one started earlier that finds a later one written leaves the file alone.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/config.h"
#include "jobs/job.h"

namespace tarnwick::jobs {

inline constexpr std::string_view kSettingsSaved = "Settings saved";
inline constexpr std::string_view kSettingsPortable =
    "Settings applied for this portable session only: its folder cannot be written";
inline constexpr std::string_view kSettingsSaveFailed = "Failed to save settings: ";

// The job's body: `config` written to config.json, unless `portable` and that folder takes no
// writes; the toast that tells how it went.
std::string save_settings(const core::AppConfig& config, bool portable);

struct SettingsSaveJob : Handle<std::string> {};
[[nodiscard]] std::shared_ptr<SettingsSaveJob> start_settings_save(const core::AppConfig& config, bool portable);

// At the program's end: waits, for at most `limit`, until every started write has ended, so that
// settings saved just before quitting are not cut off with the process; false if one still runs.
bool finish_settings_writes(std::chrono::milliseconds limit);

namespace testing {
// While the lock is held, started saves wait before they write (and the frame goes on).
[[nodiscard]] std::unique_lock<std::mutex> hold_settings_writes();
}  // namespace testing

}  // namespace tarnwick::jobs
