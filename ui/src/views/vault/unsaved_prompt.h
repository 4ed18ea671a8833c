// The content of the "Unsaved Changes" window that a close request with unsaved changes opens:
// save and exit, discard the changes and exit, or go back to the vault. It saves only the local
// vault file and never uploads.
#pragma once

#include <string_view>

#include "state.h"

namespace tarnwick::views::vault {

inline constexpr std::string_view kUnsavedLocalText = "You have unsaved changes. Save to your local vault before exiting?";
inline constexpr std::string_view kReadOnlyCannotSave = "Vault media is read-only; changes cannot be saved.";
inline constexpr std::string_view kSaveFailedPrefix = "Save failed: ";

// The label, 10 points of space, then the button row.
void unsaved_changes_prompt(state::VaultSession& session);
// "Save & Exit", "Discard Changes" and "Cancel", with their actions.
void unsaved_changes_buttons(state::VaultSession& session);

}  // namespace tarnwick::views::vault
