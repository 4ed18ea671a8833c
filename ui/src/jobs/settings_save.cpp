#include "jobs/settings_save.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/paths.h"
#include "scope_guard.h"

namespace tarnwick::jobs {
namespace {

// Two saves in quick succession run on two workers; without an order the earlier settings could
// land last and undo the later ones. The turn is taken in the frame, which never waits for a write.
std::mutex g_write_mutex;
std::atomic<std::uint64_t> g_started{0};
std::uint64_t g_written = 0;  // under g_write_mutex

// Writes ended, for the program's end to wait on (g_started counts those started).
std::mutex g_end_mutex;
std::condition_variable g_ended_one;
std::uint64_t g_ended = 0;  // under g_end_mutex

std::string save_in_turn(const core::AppConfig& config, bool portable, std::uint64_t turn) {
    const ScopeGuard ended([] {
        {
            const std::lock_guard lock(g_end_mutex);
            ++g_ended;
        }
        g_ended_one.notify_all();
    });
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

bool finish_settings_writes(std::chrono::milliseconds limit) {
    std::unique_lock lock(g_end_mutex);
    return g_ended_one.wait_for(lock, limit, [] { return g_ended == g_started.load(); });
}

namespace testing {
std::unique_lock<std::mutex> hold_settings_writes() { return std::unique_lock(g_write_mutex); }
}  // namespace testing

}  // namespace tarnwick::jobs
