// The settings dialog of the vault screen: the modal over its backdrop with the TIMERS & PRIVACY,
// VAULT SECURITY, GOOGLE DRIVE CLOUD SYNC and DANGER ZONE cards. It is drawn over a view of the
// live settings and returns what the user did: the fields' new values (applied to the App's live
// settings in the same frame), a way out (undone from the snapshot on Cancel, Close and Escape,
// clamped on "Save & Close" and written to config.json by a job whose toast comes when it ends),
// or a hand-over to the passphrase, reset or cloud decision dialogs.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "hardening.h"
#include "state/runtime.h"
#include "state/state.h"
#include "views/vault/drive_card.h"
#include "views/vault/state_names.h"

namespace tarnwick::views::vault {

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

// What the frame knows when it draws the dialog.
struct SettingsView {
    core::AppConfig config;  // the live settings
    std::optional<std::string> passphrase_change_block;
    DriveCardValues drive;
    std::uint32_t open_count = 0;  // the openings so far, which name the cards' stored open state
    bool portable = false;
    bool read_only = false;  // the vault's media cannot be written
    bool busy = false;       // saving, or a sync activity text is set
    bool biometric_enabled = false;
};

// What the user did in one frame.
struct SettingsAction {
    enum class Close { Stay, Restore, Save };
    std::optional<core::AppConfig> config;  // the live settings as the fields left them, when changed
    Close close = Close::Stay;
    bool change_passphrase = false;
    bool factory_reset = false;
    bool enable_biometric = false;
    bool disable_biometric = false;
    DriveCardActions drive;
};

// The whole dialog for one frame; Escape asks for Restore and draws nothing.
[[nodiscard]] SettingsAction draw_settings(const SettingsView& view);

// What the dialog's actions change: the App's live settings and toast, the session (its open
// dialog, toast, dialog state and, for the Drive card, its connection), and the handles a sync
// pass or a sign-out needs.
struct SettingsTarget {
    core::AppConfig& config;
    std::optional<state::SettingsSnapshot>& snapshot;
    std::optional<state::Toast>& app_toast;
    state::VaultSession& session;
    const state::SharedAppState& shared_state;
    const state::Runtime& runtime;
    bool portable = false;
    bool saving = false;
};
// After drawing: the edited values made live, then what was asked, in the order the dialog draws
// its buttons.
void apply_settings_action(SettingsTarget& target, const SettingsAction& action);

// The settings' opening by the File menu: the snapshot of the live settings, unless the dialog is
// already open (one snapshot per opening), and one more opening counted.
void open_settings(state::VaultSession& session, const core::AppConfig& live,
                   std::optional<state::SettingsSnapshot>& snapshot, std::uint32_t& open_count);

// Cancel, Close and Escape: the snapshot back over the live settings, then the screen-capture
// setting applied. Without a snapshot (the dialog opens only with one) nothing is undone: the live
// settings are the ones in force, and the frame reads no file.
void restore_settings_snapshot(core::AppConfig& live, std::optional<state::SettingsSnapshot>& snapshot);

// Every frame of the vault screen while the write of "Save & Close" runs: its toast when it ends.
// One from before a lock is dropped; the write itself is not.
void poll_settings_save(state::VaultSession& session);

// Once a frame: a snapshot whose dialog is no longer open (another dialog, a lock, the end of the
// session) is put back over the live settings, the screen-capture setting applied again.
void restore_settings_unless_open(core::AppConfig& live, std::optional<state::SettingsSnapshot>& snapshot,
                                  const state::AppState& current);

// W = clamp(width - 48, 320, 424) and H = max(height - 155, 220).
float settings_width(float screen_width);
float settings_scroll_height(float screen_height);

// Platform-dependent: what the platform adds to TIMERS & PRIVACY below the timer rows. Windows:
// the screen-capture checkbox on the live setting; Linux, whose build has no capture protection:
// nothing.
void draw_platform_privacy_rows(core::AppConfig& config, float card_width);
// The checkbox on the live prevent_screen_capture, in the card's row style.
void screen_capture_checkbox(bool& prevent);

// The danger card's body: asks for the factory-reset dialog; disabled on read-only media and while busy.
[[nodiscard]] bool draw_danger_zone_section(float card_width, bool read_only, bool busy);

}  // namespace tarnwick::views::vault
