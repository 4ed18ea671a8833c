#include "jobs/settings_save.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/paths.h"

namespace tarnwick::jobs {
namespace {

// Two saves in quick succession run on two workers; without an order the earlier settings could
// land last and undo the later ones. The turn is taken in the frame, which never waits for a write.
std::mutex g_write_mutex;
std::atomic<std::uint64_t> g_started{0};
std::uint64_t g_written = 0;  // under g_write_mutex

std::string save_in_turn(const core::AppConfig& config, bool portable, std::uint64_t turn) {
    const std::lock_guard lock(g_write_mutex);
    if (turn < g_written) return std::string(kSettingsSaved);  // later settings are on disk already
    g_written = turn;
    return save_settings(config, portable);
}

}  // namespace

std::string save_settings(const core::AppConfig& config, bool portable) {
    // A portable copy keeps its settings beside its vault; only where that folder takes no writes
    // (a locked stick, a read-only share) do they last for this session alone.
    if (portable && !core::location_writable(core::config_path())) return std::string(kSettingsPortable);
    auto saved = core::save_config(config);
    if (!saved.has_value()) return std::string(kSettingsSaveFailed) + saved.error();
    return std::string(kSettingsSaved);
}

std::shared_ptr<SettingsSaveJob> start_settings_save(const core::AppConfig& config, bool portable) {
    const std::uint64_t turn = g_started.fetch_add(1) + 1;
    auto job = std::make_shared<SettingsSaveJob>();
    static_cast<Handle<std::string>&>(*job) = start<std::string>(
        [config, portable, turn] { return save_in_turn(config, portable, turn); }, OnEndedSession::Run);
    return job;
}

namespace testing {
std::unique_lock<std::mutex> hold_settings_writes() { return std::unique_lock(g_write_mutex); }
}  // namespace testing

}  // namespace tarnwick::jobs
