// The "Factory Reset" dialog and its workers: the passphrase checked against the local vault file
// on a worker while the dialog keeps drawing, then, on a thread of its own while the shell shows its busy screen, the
// cloud copy's deletion and the Google sign-out when connected, the local data wipe under the SyncFlags lock, the audit
// line and the window's close. It never removes anything local before the passphrase has opened
// the vault, the location has proved writable and every listed cloud file is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "crypto_error.h"
#include "drive/client.h"
#include "hardening.h"
#include "jobs/job.h"
#include "result.h"
#include "runtime.h"
#include "state.h"
#include "views/vault/modal.h"
#include "views/vault/passphrase_fields.h"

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
inline constexpr std::string_view kResetAuditText =
    "FACTORY RESET EXECUTED - User confirmed factory reset from Settings";
inline constexpr std::string_view kResetWipeWarning = "Factory reset could not remove all local files";

// "Factory reset could not delete all local files ({}). Check file permissions and remove local
// data manually." with the wipe's error text.
std::string factory_reset_wipe_failed_text(std::string_view wipe_error);

struct FactoryResetButtonFlags {
    bool cancel = false;
    bool confirm_reset = false;
    bool wipe_device_only = false;
};
// "Cancel" and the one action button, disabled while `busy`; Enter as the passphrase field gives
// up focus presses the action button while it is enabled.
FactoryResetButtonFlags factory_reset_buttons(bool cloud_unreachable, bool busy, const PassphraseFieldResponse& field);

// "Could not delete cloud vault ({}). Reconnect to delete both, or choose Wipe This Device Only."
// with the kind text of the Drive error.
std::string cloud_delete_failed_text(const drive::DriveError& e);
// "authorization failed", "network error", "cloud copy changed (conflict)", "not found", "drive error".
std::string_view drive_error_kind_text(drive::DriveError::Kind kind);

// What the worker needs. The session's Drive client moves into the job in the frame that starts
// it: the session's release would otherwise reset the client's token store before the job locks
// it, and the sign-out would find nothing to revoke. The copies rebuild the session when the
// cloud deletion fails.
struct FactoryResetJob {
    drive::SharedDriveClient delete_client;
    drive::SharedDriveClient sign_out_client;
    ::tarnwick::vault::Vault vault_copy;
    std::string etag;
    hardening::SharedKey key;
    state::SharedAppState shared_state;
    app::Runtime runtime;
    sync::SharedSyncActivity sync_activity;
    std::uint64_t saved_updated_at = 0;
    std::uint64_t session_generation = 0;
};
void factory_reset_thread(FactoryResetJob job);

// drive::wipe_local_data while holding the SyncFlags lock, so no save or upload commits during it.
Result<void, std::string> wipe_local_data_locked();

// The passphrase check's answer, and whether the vault's folder can be written (a reset that
// cannot delete is refused before anything goes).
struct ResetCheckAnswer {
    Result<bool, CryptoError> verified;
    bool writable = false;
};
using PassphraseCheckJob = jobs::Handle<ResetCheckAnswer>;
using PassphraseCheckChannel = jobs::Channel<ResetCheckAnswer>;

// A passphrase check the dialog waits for (a jobs::start job), and what the press that started it
// asked for.
struct ResetPassphraseCheck : PassphraseCheckJob {
    bool delete_cloud = false;
    bool offline = false;
};

// The job's body: core::verify_passphrase (it only reads the vault file), then the write check
// when it opened; its copy of the passphrase is wiped at its end.
ResetCheckAnswer check_reset_passphrase_thread(SecretString& passphrase);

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
