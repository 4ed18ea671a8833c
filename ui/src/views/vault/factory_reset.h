// The "Factory Reset" dialog over its two jobs (jobs/factory_reset.h): the passphrase check while
// the dialog keeps drawing, then the reset while the shell shows its busy screen. It never removes
// anything local before the passphrase has opened the vault, the location has proved writable and
// every listed cloud file is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "crypto_error.h"
#include "hardening.h"
#include "jobs/factory_reset.h"
#include "result.h"
#include "state/runtime.h"
#include "state/state.h"
#include "views/vault/modal.h"
#include "views/vault/passphrase_fields.h"
#include "views/vault/state_names.h"

namespace tarnwick::views::vault {

inline constexpr std::string_view kFactoryResetPassId = "factory_reset_pass";
inline constexpr std::string_view kFactoryResetCaption = "Please enter your Master Passphrase to confirm:";
inline constexpr std::string_view kResetCloudText =
    "This will permanently delete your Google Drive cloud vault, wipe your local data, and sign you out.";
inline constexpr std::string_view kResetUnreachableText =
    "Google Drive could not be reached to delete your cloud vault. Reconnect first to delete both, or wipe only this "
    "device below.";
inline constexpr std::string_view kResetDeviceText =
    "This will permanently wipe all Tarnwick vault data on this device.";
inline constexpr std::string_view kCannotBeUndone = "This action cannot be undone.";
inline constexpr std::string_view kConfirmReset = "Confirm Reset";
inline constexpr std::string_view kWipeDeviceOnly = "Wipe This Device Only";
inline constexpr std::string_view kCouldNotVerify = "Could not verify passphrase against local vault.";
inline constexpr std::string_view kIncorrectPassphrase = "Incorrect Master Passphrase.";
inline constexpr std::string_view kWriteProtected =
    "Local vault location is write-protected or locked; cannot wipe local data.";
inline constexpr std::string_view kDeletingAllData = "Deleting all data...";

struct FactoryResetButtonFlags {
    bool cancel = false;
    bool confirm_reset = false;
    bool wipe_device_only = false;
};
// "Cancel" and the one action button, disabled while `busy`; Enter as the passphrase field gives
// up focus presses the action button while it is enabled.
FactoryResetButtonFlags factory_reset_buttons(bool cloud_unreachable, bool busy, const PassphraseFieldResponse& field);

using jobs::cloud_delete_failed_text;
using jobs::PassphraseCheckChannel;
using jobs::ResetCheckAnswer;

// A passphrase check the dialog waits for (a jobs::start job), and what the press that started it
// asked for.
struct ResetPassphraseCheck : jobs::PassphraseCheckJob {
    bool delete_cloud = false;
    bool offline = false;
};

struct FactoryResetView {
    bool drive_connected = false;
    bool offline_with_token_cache = false;  // no live client, not portable, a token cache on disk
    bool busy = false;                      // a save or a Google Drive check runs
    bool caps_lock = false;
};

// The dialog over its state; while its check runs the field and the action button are disabled.
[[nodiscard]] FactoryResetButtonFlags draw_factory_reset(const FactoryResetView& view, modal::FactoryReset& st,
                                                         std::uint8_t& focus_frames, bool& show);
// Cancel, a press (the check started on its worker), and the check's result: a refusal shown in
// the dialog, or the reset started.
void apply_factory_reset(ModalContext& ctx, const FactoryResetButtonFlags& flags);

}  // namespace tarnwick::views::vault
