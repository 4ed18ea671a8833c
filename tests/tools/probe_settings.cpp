// probe's data-directory and settings commands.
#include <filesystem>
#include <optional>

#include "core/audit_log.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/portable.h"
#include "probe_common.h"

namespace tarnwick::probe {
namespace {

// ---- Data directory and settings -------------------------------------------------------------

nlohmann::ordered_json optional_path(const std::optional<std::filesystem::path>& p) {
    // An absent path becomes JSON null, which keeps it distinct from a path that is present but
    // empty, printed as "".
    return p ? nlohmann::ordered_json(p->string()) : nlohmann::ordered_json(nullptr);
}

// paths: how the data directory, the settings file and every data file resolve in the current
// environment. Reads only; nothing is created.
int cmd_paths(const Args&) {
    const std::filesystem::path dir = core::data_dir();
    const std::filesystem::path config = core::config_path();
    nlohmann::ordered_json files;
    // Each name is joined onto data_dir() here, independently of the core path functions such as
    // local_vault_path() printed below, so a disagreement between the two shows up in the output.
    for (std::string_view name : {core::kLocalVaultFile, core::kEtagFile, core::kLocalStateFile,
                                  core::kBaseSnapshotFile, core::kPendingRemoteFile, core::kPrechangeFile,
                                  core::kPremigrateFile, core::kTokenCacheFile, core::kAuditLogFile})
        files[std::string(name)] = (dir / name).string();
    print({{"data_dir", dir.string()},
           {"config_dir", config.parent_path().string()},
           {"config_path", config.string()},
           {"portable", core::is_portable_mode()},
           {"portable_mode_allowed", core::portable_mode_allowed()},
           {"data_dir_override", optional_path(core::data_dir_override())},
           {"portable_data_dir", optional_path(core::portable_data_dir())},
           {"portable_dir_beside_executable", optional_path(core::portable_dir_beside_executable())},
           {"executable", optional_path(core::running_executable_path())},
           {"local_vault_path", core::local_vault_path().string()},
           {"token_cache_path", core::token_cache_path().string()},
           {"local_state_path", core::local_state_path().string()},
           {"pending_remote_path", core::pending_remote_path().string()},
           {"audit_log_path", core::audit_log_path().string()},
           {"files", files}});
    return 0;
}

// The four keys match those cmd_config reads under --save, so printed settings can be fed back in;
// a new setting needs adding in both places.
nlohmann::ordered_json config_json(const core::AppConfig& c) {
    return {{"inactivity_timeout_secs", c.inactivity_timeout_secs},
            {"clipboard_timeout_secs", c.clipboard_timeout_secs},
            {"hide_portable_warning", c.hide_portable_warning},
            {"prevent_screen_capture", c.prevent_screen_capture}};
}

// config: the settings as loaded. config --save; stdin: a JSON object with any of the four keys
// (missing ones take their defaults): saves them (clamped), then prints what loads back.
int cmd_config(const Args& a) {
    if (a.has_flag("save")) {
        // Standard input is read only with --save; a plain config never waits for it.
        const SecretBytes input = read_stdin();
        // With exceptions turned off, malformed or empty input yields a discarded value instead of
        // a throw, and the next check turns that into an error.
        const auto j = nlohmann::json::parse(input.view(), nullptr, false);
        if (j.is_discarded() || !j.is_object()) die("expected a JSON object on standard input");
        // Starts from the defaults, not from the settings on disk, so leaving a key out resets a
        // stored value rather than keeping it.
        core::AppConfig c;
        // An absent key leaves the field alone, but a present one must be a non-negative integer
        // literal: 30 is taken, while -1, 30.0, "30" and null are refused.
        auto number = [&](const char* key, std::uint64_t& out) {
            if (!j.contains(key)) return;
            if (!j[key].is_number_unsigned()) die(std::string("bad ") + key);
            out = j[key].get<std::uint64_t>();
        };
        // Only true and false pass; 0, 1 and "true" are refused.
        auto flag = [&](const char* key, bool& out) {
            if (!j.contains(key)) return;
            if (!j[key].is_boolean()) die(std::string("bad ") + key);
            out = j[key].get<bool>();
        };
        // All four values are checked before save_config runs, so one bad value leaves the stored
        // settings as they were.
        number("inactivity_timeout_secs", c.inactivity_timeout_secs);
        number("clipboard_timeout_secs", c.clipboard_timeout_secs);
        flag("hide_portable_warning", c.hide_portable_warning);
        flag("prevent_screen_capture", c.prevent_screen_capture);
        if (auto saved = core::save_config(c); !saved.has_value()) die(saved.error());
    }
    // Loads again instead of printing c, so an adjustment made while saving or loading is visible.
    nlohmann::ordered_json out = config_json(core::load_config());
    out["path"] = core::config_path().string();
    print(out);
    return 0;
}

}  // namespace

std::span<const Command> settings_commands() {
    // The returned span points into this array, so it must be static to outlive the call.
    // with_options adapts handlers that take Args to the function type Command holds.
    static constexpr Command kCommands[] = {
        {"paths", with_options<cmd_paths>},
        {"config", with_options<cmd_config>},
    };
    return kCommands;
}

}  // namespace tarnwick::probe
