// What the pre-unlock screens (welcome, unlock, token-cache unlock, create, authorization, busy,
// error) keep between frames and what they read of the frame. The App owns the state; the frame
// gathers the facts before drawing. Neither touches a file: the screens draw from them and return
// what the user asked for, which the App applies after drawing.
#pragma once

#include <cstdint>

#include "secret.h"
#include "views/auth/caution.h"
#include "views/vault/state_names.h"

namespace tarnwick::views::auth {

// The passphrase screens' own state, shared by the unlock, token-cache and create screens.
struct PreUnlockState {
    SecretString passphrase{state::kSecretReserve};
    SecretString confirm{state::kSecretReserve};  // the create screen's second field
    bool revealed = false;                        // the show/hide toggle of both fields
    bool enable_biometric = false;                // "Enable Biometric Login", preset by the mode buttons
    std::uint8_t focus_frames = 0;                // frames the first field has waited for the focus (up to 5)
    bool focus_asked = false;                     // the unlock field asked for it in the last frame
    CautionState caution;
    // What was typed before the unlock field took the focus it asks for (gui::hold_unread_typing),
    // and whether Enter was pressed meanwhile: both go to the field once it takes them.
    SecretString held_typing{state::kSecretReserve};
    bool held_enter = false;

    void wipe() {
        passphrase.clear();
        confirm.clear();
        drop_held_typing();
    }

    void drop_held_typing() {
        held_typing.clear();
        held_enter = false;
    }

    // Hands a submission to its worker's job: the job gets the passphrase and the biometric
    // choice, the form keeps neither.
    template <class Job>
    void hand_over(Job& job) {
        job.passphrase = passphrase.clone();
        passphrase.clear();
        drop_held_typing();
        job.enrol_biometric = enable_biometric;
        enable_biometric = false;
    }
};

// What the frame knows that the passphrase screens show.
struct ScreenFacts {
    bool portable = false;
    bool caps_lock_on = false;
    bool caution_hidden_by_settings = false;  // the settings' "hide_portable_warning"
    bool biometric_available = false;
    bool biometric_enabled = false;  // a key is already enrolled
};

// Whether the portable caution shows on a screen that allows it.
inline bool caution_shown(const ScreenFacts& facts, const CautionState& st) {
    return facts.portable && !st.hide_checked && !facts.caution_hidden_by_settings;
}

}  // namespace tarnwick::views::auth
