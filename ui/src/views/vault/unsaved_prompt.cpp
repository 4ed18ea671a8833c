#include "views/vault/unsaved_prompt.h"

#include <imgui.h>

#include <string>

#include "clock.h"
#include "drive/paths.h"
#include "fsutil.h"
#include "gui/text.h"
#include "gui/widgets.h"
#include "storage/save.h"
#include "views/vault/file_menu.h"
#include "views/widgets.h"

namespace tarnwick::views::vault {
namespace {

void save_and_exit(state::VaultSession& s, const facts::FrameFacts& facts) {
    if (s.read_only) {
        s.toast = state::Toast{std::string(kReadOnlyCannotSave), app::now()};
        return;
    }
    // A vault file that has gone missing is written again even with nothing new in memory.
    if (s.unsaved() || !facts.local_vault_present) {
        auto saved = storage::save_vault_envelope(s.vault, *s.key);
        if (!saved.has_value()) {
            s.toast = state::Toast{std::string(kSaveFailedPrefix) + std::string(saved.error().summary()), app::now()};
            return;
        }
    }
    s.saved_updated_at = s.vault.updated_at;
    s.exit_prompt = false;
    request_window_close(s);
}

void discard_and_exit(state::VaultSession& s) {
    // The changes count as handled, so the close that follows is not stopped again.
    s.saved_updated_at = s.vault.updated_at;
    s.exit_prompt = false;
    request_window_close(s);
}

}  // namespace

UnsavedChoice draw_unsaved_prompt() {
    gui::text(kUnsavedLocalText);
    space(10);
    return unsaved_changes_buttons();
}

UnsavedChoice unsaved_changes_buttons() {
    UnsavedChoice choice = UnsavedChoice::None;
    if (gui::button("Save & Exit")) choice = UnsavedChoice::SaveAndExit;
    ImGui::SameLine();
    if (gui::button("Discard Changes")) choice = UnsavedChoice::Discard;
    ImGui::SameLine();
    if (gui::button("Cancel")) choice = UnsavedChoice::Cancel;
    return choice;
}

void apply_unsaved_choice(UnsavedChoice choice, state::VaultSession& session, const facts::FrameFacts& facts) {
    switch (choice) {
        case UnsavedChoice::None: return;
        case UnsavedChoice::SaveAndExit: save_and_exit(session, facts); return;
        case UnsavedChoice::Discard: discard_and_exit(session); return;
        case UnsavedChoice::Cancel: session.exit_prompt = false; return;
    }
}

}  // namespace tarnwick::views::vault
