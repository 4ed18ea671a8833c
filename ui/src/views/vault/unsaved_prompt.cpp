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

void save_and_exit(state::VaultSession& s) {
    if (s.read_only) {
        s.toast = state::Toast{std::string(kReadOnlyCannotSave), app::now()};
        return;
    }
    // A vault file that has gone missing is written again even with nothing new in memory.
    if (s.unsaved() || !fsutil::exists(drive::local_vault_path())) {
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

void unsaved_changes_prompt(state::VaultSession& session) {
    gui::text(kUnsavedLocalText);
    space(10);
    unsaved_changes_buttons(session);
}

void unsaved_changes_buttons(state::VaultSession& session) {
    if (gui::button("Save & Exit")) save_and_exit(session);
    ImGui::SameLine();
    if (gui::button("Discard Changes")) discard_and_exit(session);
    ImGui::SameLine();
    if (gui::button("Cancel")) session.exit_prompt = false;
}

}  // namespace tarnwick::views::vault
