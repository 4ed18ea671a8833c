// The settings dialog of the vault screen: the modal over its backdrop with the TIMERS & PRIVACY,
// VAULT SECURITY, GOOGLE DRIVE CLOUD SYNC and DANGER ZONE cards, editing the App's live settings in place, undone from
// the snapshot on Cancel, Close and Escape, clamped and written to config.json on "Save & Close". It changes the open
// dialog only to close it or to hand over to the passphrase, reset or cloud decision dialogs.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "hardening.h"
#include "runtime.h"
#include "state.h"
#include "views/vault_modal.h"

namespace tarnwick::app {
class App;
}

namespace tarnwick::components::dialogs {

inline constexpr std::string_view kSettingsWindow = "settings_modal";
inline constexpr std::string_view kSettingsScrim = "twk_settings_modal_scrim";
inline constexpr std::string_view kSettingsTitle = "Settings";
inline constexpr std::string_view kSettingsClose = "settings_close";  // the icon-only close button's id
inline constexpr std::string_view kSettingsCloseHover = "Close (Esc)";
inline constexpr std::string_view kSaveAndClose = "Save & Close";
inline constexpr std::string_view kSettingsCancel = "Cancel";
inline constexpr std::string_view kTimersCaption = "TIMERS & PRIVACY";
inline constexpr std::string_view kInactivityRow = "Inactivity Auto-Lock";
inline constexpr std::string_view kClipboardRow = "Clipboard Auto-Clear";
inline constexpr std::string_view kInactivityField = "##inactivity_timeout_secs";
inline constexpr std::string_view kClipboardField = "##clipboard_timeout_secs";
inline constexpr std::string_view kScreenCaptureCheckbox = "Prevent Screen Capture & Screen Sharing";
inline constexpr std::string_view kSecurityCaption = "VAULT SECURITY";
inline constexpr std::string_view kBiometricRow = "Biometric Login (Secure Enclave)";
inline constexpr std::string_view kPassphraseRow = "Master Passphrase";
inline constexpr std::string_view kChangeEllipsis = "Change...";
inline constexpr std::string_view kReadOnlyNote = "Unavailable on read-only media";
inline constexpr std::string_view kDangerTitle = "DANGER ZONE";
inline constexpr std::string_view kDangerBadge = "Factory Reset";
inline constexpr std::string_view kDangerText = "These actions are destructive and cannot be undone.";
inline constexpr std::string_view kDangerReadOnlyNote =
    "Factory Reset is unavailable while vault media is write-protected.";
inline constexpr std::string_view kFactoryResetButton = "Wipe All App Data (Factory Reset)";
inline constexpr std::string_view kSettingsSaved = "Settings saved";
inline constexpr std::string_view kSettingsPortable = "Settings applied for this portable session";

// What the frame hands the dialog each frame.
struct SettingsContext {
    const std::optional<std::string>& passphrase_change_block;
    app::App& app;
    views::vault::VaultModal& modal;
    std::optional<state::Toast>& toast;
    const hardening::SharedKey& key;
    bool portable = false;
    bool read_only = false;  // the vault's media cannot be written
    bool saving = false;     // a background save runs
    bool busy = false;       // saving, or a sync activity text is set
    // The Drive card's actions work on the session (its client, version tag, vault and toast).
    state::VaultSession* session = nullptr;
    state::SharedAppState shared_state;
    app::Runtime runtime;
};

// The whole dialog for one frame; draws nothing in the frame Escape closes it.
void show_settings_modal(SettingsContext& ctx);

// Cancel, Close and Escape: the snapshot back over the live settings (config.json reloaded when
// there is none, unless portable), then the screen-capture setting applied.
void restore_settings_snapshot(app::App& app, bool portable);

// W = clamp(width - 48, 320, 424) and H = max(height - 155, 220).
float settings_width(float screen_width);
float settings_scroll_height(float screen_height);

// Platform-dependent: what the platform adds to TIMERS & PRIVACY below the timer rows. Windows:
// the screen-capture checkbox on the live setting; Linux, whose build has no capture protection:
// nothing.
void draw_platform_privacy_rows(core::AppConfig& config, float card_width);
// The checkbox on the live prevent_screen_capture, in the card's row style.
void screen_capture_checkbox(bool& prevent);

// The danger card's body: opens the factory-reset dialog; disabled on read-only media and while busy.
void draw_danger_zone_section(float card_width, views::vault::VaultModal& modal, bool read_only, bool busy);

}  // namespace tarnwick::components::dialogs
