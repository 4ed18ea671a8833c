// The "Change Master Passphrase" dialog: three passphrase fields checked as they are typed, the
// keys derived and the vault re-keyed and saved by the passphrase change job
// (jobs/passphrase_change) while the dialog keeps drawing, then the refusal shown in the dialog,
// or on success the sync bookkeeping reset and a toast.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "hardening.h"
#include "jobs/passphrase_change.h"
#include "result.h"
#include "secret.h"
#include "storage/errors.h"
#include "views/vault/modal.h"
#include "views/vault/passphrase_fields.h"
#include "views/vault/state_names.h"

namespace tarnwick::views::vault {

inline constexpr std::string_view kCurrentPassId = "cp_old_pass";
inline constexpr std::string_view kNewPassId = "cp_new_pass";
inline constexpr std::string_view kConfirmPassId = "cp_confirm_pass";
inline constexpr std::string_view kCurrentPassCaption = "Current Master Passphrase:";
inline constexpr std::string_view kNewPassCaption = "New Master Passphrase (10+ characters, strength Good or better):";
inline constexpr std::string_view kConfirmPassCaption = "Confirm New Master Passphrase:";
inline constexpr std::string_view kChangeIntro = "Enter your current master passphrase, then choose a new one.";
inline constexpr std::string_view kTooEasyHint =
    "Too easy to guess. Use at least 10 characters: a longer phrase of several unrelated words that you compose "
    "yourself.";
inline constexpr std::string_view kMustDiffer = "The new passphrase must be different from the current one.";
inline constexpr std::string_view kMismatch = "The new passphrases do not match.";
inline constexpr std::string_view kOldCopiesNote =
    "This protects future saves. Earlier copies of your vault (Google Drive version history, backups you exported, "
    "disk images) can still be opened with your old passphrase.";
inline constexpr std::string_view kChangeButton = "Change Passphrase";
inline constexpr std::string_view kPassphraseChanged = "Master passphrase changed.";
inline constexpr std::string_view kBiometricReenabled = " Biometric login was re-enabled.";
inline constexpr std::string_view kBiometricTurnedOff = " Biometric login was turned off; re-enable it in Settings.";
inline constexpr std::string_view kBackupsLeft = " Some older local backups could not be removed.";

// This dialog's own strength table (the entry form's has other fractions and colours).
struct PassphraseStrengthLevel {
    std::string_view label;
    float fraction;
    ImU32 colour;
};
PassphraseStrengthLevel passphrase_strength_level(std::uint8_t score);

struct ChangePassphraseButtonFlags {
    bool cancel = false;
    bool submit = false;
};
// "Cancel" and "Change Passphrase"; Enter as the confirm field gives up focus submits too while
// the button is enabled.
ChangePassphraseButtonFlags change_passphrase_buttons(bool can_submit, bool enter_pressed,
                                                      const PassphraseFieldResponse& confirm);

using jobs::ChangeChannel;
using jobs::ChangeHandle;
using jobs::PassphraseChangeJob;

struct ChangePassphraseView {
    std::optional<std::string_view> block;  // the frame's passphrase_change_block
    bool read_only = false;
    bool caps_lock = false;
};

struct ChangePassphraseAction {
    bool cancel = false;
    bool submit = false;
};

// The dialog over its state; while its job runs the fields and the submit button are disabled.
// `focus_frames` is the App's dialog focus counter and `show` the shared visibility flag.
[[nodiscard]] ChangePassphraseAction draw_change_passphrase(const ChangePassphraseView& view,
                                                            modal::ChangePassphrase& st, std::uint8_t& focus_frames,
                                                            bool& show);
// Cancel, a submit (the refusals that need no key, then the worker), and the arrival of the
// worker's result, which is taken only while no block stands.
void apply_change_passphrase(ModalContext& ctx, const ChangePassphraseAction& action);

}  // namespace tarnwick::views::vault
