// The two cloud decisions a sync pass stages as local_vault.enc.pending_remote: the rollback
// warning (a cloud copy with a lower serial) and the re-keyed cloud vault (a copy this device's key
// no longer opens). Drawing only reports the choice; applying it starts the job that resolves or
// adopts the staged copy (jobs/cloud_decision.h), and its outcome, polled by later frames, updates
// the session. Nothing here uploads: the next background save or the
// requested sync pass brings the cloud copy in line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "hardening.h"
#include "state/runtime.h"
#include "views/vault/modal.h"
#include "views/vault/passphrase_fields.h"
#include "views/vault/state_names.h"

namespace tarnwick::views::vault {

inline constexpr std::string_view kRollbackExplanation =
    "This can happen after offline edits across devices or if an older cloud snapshot was restored. An encrypted "
    "conflict backup of the non-selected copy has been saved in your app data folder.";
inline constexpr std::string_view kDecisionWaiting = "Waiting for in-progress save/sync to finish...";
inline constexpr std::string_view kKeepLocalButton = "Keep Local (Recommended)";
inline constexpr std::string_view kAcceptRemoteButton = "Accept Remote";
inline constexpr std::string_view kLockVaultButton = "Lock Vault";
inline constexpr std::string_view kKeepLocalSaveFailed =
    "Could not save pending local edits before resolving conflict (";
inline constexpr std::string_view kAcceptSaveFailed = "Could not back up pending local edits before accepting remote (";
inline constexpr std::string_view kDecisionLockFailed = "Could not lock: failed to save vault (";
inline constexpr std::string_view kKeptLocal = "Kept local vault; syncing to Google Drive...";
inline constexpr std::string_view kKeepLocalFailed =
    "Could not keep the local vault (its file is unreadable). Choose Accept Remote.";
inline constexpr std::string_view kAcceptedRemote = "Accepted remote vault (previous local copy backed up).";
inline constexpr std::string_view kAcceptRemoteFailed = "Could not accept remote vault. Try again or lock vault.";

inline constexpr std::string_view kRekeyedHeadline =
    "Your vault on Google Drive no longer opens with this device's passphrase.";
inline constexpr std::string_view kRekeyedExplanation =
    "It was most likely re-keyed (the master passphrase was changed) on another device, or replaced by a different "
    "vault. Nothing has been uploaded, and an encrypted copy of the cloud vault was saved in your app data folder.";
inline constexpr std::string_view kRekeyPassId = "rekey_new_pass";
inline constexpr std::string_view kRekeyPassCaption = "New Master Passphrase:";
inline constexpr std::string_view kDifferentVaultWarning =
    "That passphrase opens a DIFFERENT vault. Continuing replaces the vault on this device (an encrypted backup of "
    "this device's vault is kept).";
inline constexpr std::string_view kUseNewButton = "Use New Passphrase";
inline constexpr std::string_view kKeepDeviceButton = "Keep This Device's Vault (overwrite cloud)";
inline constexpr std::string_view kReplaceDeviceButton = "Replace This Device's Vault";
inline constexpr std::string_view kGoBackButton = "Go Back";
inline constexpr std::string_view kKeepDeviceFailed = "Could not keep this device's vault (its file is unreadable).";
inline constexpr std::string_view kKeptDevice = "Kept this device's vault; syncing to Google Drive...";
inline constexpr std::string_view kSwitchedToRemote =
    "Switched to the updated vault from Google Drive (previous local copy backed up).";
inline constexpr std::string_view kSwitchedAndMerged =
    "Switched to the updated vault from Google Drive and merged this device's changes (previous local copy backed "
    "up).";
inline constexpr std::string_view kCloudCopyUnopened =
    "The cloud copy could not be opened with this passphrase (it may be damaged or use another passphrase).";
inline constexpr std::string_view kBiometricOffAfterSwitch =
    " Biometric login was turned off; re-enable it in Settings.";

// "The vault on Google Drive has a lower revision counter (serial #{}) than your recorded local
// state (serial #{})."
std::string rollback_serials_text(std::uint64_t remote_serial, std::uint64_t local_serial);

// --- Rollback warning ----------------------------------------------------------------------------

enum class RollbackChoice : std::uint8_t { None, KeepLocal, AcceptRemote, Lock };

struct RollbackView {
    std::uint64_t remote_serial = 0;
    std::uint64_t local_serial = 0;
    bool busy = false;     // a save or a sync pass runs: only Lock Vault stays available
    bool working = false;  // the dialog's own job runs: every button waits for it
};

// "Keep Local (Recommended)", "Accept Remote" and "Lock Vault".
[[nodiscard]] RollbackChoice rollback_decision_buttons(bool busy);
[[nodiscard]] RollbackChoice draw_rollback_warning(const RollbackView& view);
void apply_rollback_choice(ModalContext& ctx, RollbackChoice choice);

// --- Re-keyed cloud vault ------------------------------------------------------------------------

struct RekeyedAction {
    bool use_new = false;
    bool keep = false;
    bool lock = false;
    bool go_back = false;
};

struct RekeyedView {
    bool busy = false;
    bool caps_lock = false;
};

// The normal row: "Use New Passphrase" (also Enter as the field gives up focus, while enabled),
// "Keep This Device's Vault (overwrite cloud)" and "Lock Vault".
[[nodiscard]] RekeyedAction rekeyed_remote_buttons(bool enabled, bool busy, const PassphraseFieldResponse& field);
// The confirmation row: "Replace This Device's Vault" and "Go Back".
[[nodiscard]] RekeyedAction different_vault_buttons(bool enabled);
void different_vault_warning();

// Draws the dialog over its state; `focus_frames` is the App's dialog focus counter and `show` the
// shared passphrase visibility flag.
[[nodiscard]] RekeyedAction draw_remote_rekeyed(const RekeyedView& view, modal::RemoteRekeyed& st,
                                                std::uint8_t& focus_frames, bool& show);
void apply_rekeyed_action(ModalContext& ctx, const RekeyedAction& action);

}  // namespace tarnwick::views::vault
