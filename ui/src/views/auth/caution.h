// The portable-mode caution on the vault unlock and create-vault screens, and the choice to stop
// showing it, kept in the settings for an installed copy and inside the vault file itself so that
// it travels with a portable vault. Every file operation here is best effort.
#pragma once

namespace tarnwick::app {
class App;
}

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

// Once per period (until "Use Portable Mode" clears the flag): the choice from the vault file,
// the unlock screen's way.
void load_caution_choice_for_unlock(app::App& app, bool portable);
// The create screen's way: the settings decide first for an installed copy.
void load_caution_choice_for_create(app::App& app, bool portable);

// The caution box, framed, with its check box bound to `st.hide_checked`.
[[nodiscard]] CautionAction draw_caution_box(CautionState& st);
// A changed choice goes to the settings (installed copy only) and, with `writes_vault` (the unlock
// screen's variant), into local_vault.enc when its location takes writes.
void apply_caution_action(app::App& app, const CautionAction& action, bool portable, bool writes_vault);

}  // namespace tarnwick::views::auth
