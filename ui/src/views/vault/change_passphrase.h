// The "Change Master Passphrase" dialog: three passphrase fields checked as they are typed, the
// change itself handed to storage::change_master_passphrase (which re-keys and saves the vault),
// the refusal shown in the dialog, and on success the sync bookkeeping reset and a toast. It never
// derives a key or writes a file itself.
#pragma once

#include <cstdint>
#include <string_view>

#include "views/vault/modal.h"
#include "views/vault/passphrase_fields.h"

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

// The ChangePassphrase arm of the dialog window.
void change_passphrase_dialog(ModalContext& ctx);

}  // namespace tarnwick::views::vault
