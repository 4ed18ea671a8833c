// The portable-mode caution on the vault unlock and create-vault screens, and the choice to stop
// showing it, kept in the settings for an installed copy and inside the vault file itself so that
// it travels with a portable vault. The App's steps (app/unlock_steps) read and store it, best effort.
#pragma once

namespace tarnwick::views::auth {

// The caution's state, kept in the App's PreUnlockState across the pre-unlock screens.
struct CautionState {
    bool hide_checked = false;   // the check box, and whether the box is hidden
    bool choice_loaded = false;  // the stored choice has been read for this period
};

// What the user did to the box in a frame; applied after drawing.
struct CautionAction {
    bool choice_changed = false;
};

// The caution box, framed, with its check box bound to `st.hide_checked`.
[[nodiscard]] CautionAction draw_caution_box(CautionState& st);
}  // namespace tarnwick::views::auth
