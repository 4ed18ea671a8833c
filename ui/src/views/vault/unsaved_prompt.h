// The content of the "Unsaved Changes" window that a close request with unsaved changes opens:
// save and exit, discard the changes and exit, or go back to the vault. Drawing only reports the
// choice; applying it saves the local vault file and, for a connected vault, hands the upload to
// its job (jobs/save_and_exit.h) while the shell shows its busy screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hardening.h"
#include "jobs/save_and_exit.h"
#include "state/facts.h"
#include "state/runtime.h"
#include "state/state.h"

namespace tarnwick::views::vault {

using jobs::upload_before_exit_failed_text;

inline constexpr std::string_view kUnsavedLocalText =
    "You have unsaved changes. Save to your local vault before exiting?";
inline constexpr std::string_view kUnsavedSyncText =
    "You have unsaved changes. Save locally and sync to Google Drive before exiting?";
inline constexpr std::string_view kReadOnlyCannotSave = "Vault media is read-only; changes cannot be saved.";
inline constexpr std::string_view kSaveFailedPrefix = "Save failed: ";
inline constexpr std::string_view kEncryptingAndUploading = "Encrypting and Uploading...";

enum class UnsavedChoice : std::uint8_t { None, SaveAndExit, Discard, Cancel };

// The label (the sync question when `upload` holds), 10 points of space, then the button row,
// disabled beside a spinner while the local save runs (`saving`).
[[nodiscard]] UnsavedChoice draw_unsaved_prompt(bool upload, bool saving = false);
// "Save & Exit", "Discard Changes" and "Cancel".
[[nodiscard]] UnsavedChoice unsaved_changes_buttons();

// What applying a choice works with. `upload`: a live client, no cloud decision pending and no
// staged remote copy.
struct UnsavedContext {
    state::VaultSession& session;
    const state::facts::FrameFacts& facts;
    bool upload = false;
    const state::SharedAppState& shared_state;
    const state::Runtime& runtime;
    std::optional<state::AppState>& next_state;
};

// After drawing: Save & Exit starts the local save (also when the vault file has gone missing with
// nothing new in memory) as a job; the frames after it poll the job, then close, or upload first on
// a worker, or stay open with a toast when it could not save. Discard closes without writing;
// Cancel goes back to the vault.
void apply_unsaved_choice(UnsavedChoice choice, UnsavedContext& ctx);

}  // namespace tarnwick::views::vault
