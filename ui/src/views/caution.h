// The portable-mode caution on the vault unlock and create-vault screens, and the choice to stop
// showing it, kept in the settings for an installed copy and inside the vault file itself so that
// it travels with a portable vault. Every file operation here is best effort.
#pragma once

namespace tarnwick::app {
class App;
}

namespace tarnwick::views::auth {

// Once per period (until "Use Portable Mode" clears the flag): the choice from the vault file,
// the unlock screen's way.
void load_caution_choice_for_unlock(app::App& app, bool portable);
// The create screen's way: the settings decide first for an installed copy.
void load_caution_choice_for_create(app::App& app, bool portable);

// The caution box, framed; `writes_vault` is the unlock screen's variant, whose check box also
// stores the choice in local_vault.enc.
void draw_caution_box(app::App& app, bool portable, bool writes_vault);

// Sets "hide_portable_warning" to `hide` in local_vault.enc, keeping every other member; ignored
// on any failure.
void store_choice_in_vault_file(bool hide);

}  // namespace tarnwick::views::auth
