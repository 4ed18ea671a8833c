// The content of the "Unsaved Changes" window that a close request with unsaved changes opens:
// save and exit, discard the changes and exit, or go back to the vault. Drawing only reports the
// choice; applying it saves only the local vault file and never uploads.
#pragma once

#include <cstdint>
#include <string_view>

#include "facts.h"
#include "state.h"

namespace tarnwick::views::vault {

inline constexpr std::string_view kUnsavedLocalText = "You have unsaved changes. Save to your local vault before exiting?";
inline constexpr std::string_view kReadOnlyCannotSave = "Vault media is read-only; changes cannot be saved.";
inline constexpr std::string_view kSaveFailedPrefix = "Save failed: ";

enum class UnsavedChoice : std::uint8_t { None, SaveAndExit, Discard, Cancel };

// The label, 10 points of space, then the button row.
[[nodiscard]] UnsavedChoice draw_unsaved_prompt();
// "Save & Exit", "Discard Changes" and "Cancel".
[[nodiscard]] UnsavedChoice unsaved_changes_buttons();
// After drawing: Save & Exit saves (also when the vault file has gone missing with nothing new in
// memory) and closes, or stays open with a toast when it cannot; Discard closes without writing;
// Cancel goes back to the vault.
void apply_unsaved_choice(UnsavedChoice choice, state::VaultSession& session, const facts::FrameFacts& facts);

}  // namespace tarnwick::views::vault
