// The content of the "Unsaved Changes" window that a close request with unsaved changes opens:
// save and exit, discard the changes and exit, or go back to the vault. Drawing only reports the
// choice; applying it saves the local vault file and, for a connected vault, hands the upload to
// a worker while the shell shows its busy screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drive/client.h"
#include "facts.h"
#include "hardening.h"
#include "runtime.h"
#include "state.h"

namespace tarnwick::views::vault {

inline constexpr std::string_view kUnsavedLocalText =
    "You have unsaved changes. Save to your local vault before exiting?";
inline constexpr std::string_view kUnsavedSyncText =
    "You have unsaved changes. Save locally and sync to Google Drive before exiting?";
inline constexpr std::string_view kReadOnlyCannotSave = "Vault media is read-only; changes cannot be saved.";
inline constexpr std::string_view kSaveFailedPrefix = "Save failed: ";
inline constexpr std::string_view kEncryptingAndUploading = "Encrypting and Uploading...";

// "Saved locally, but Google Drive sync failed ({}). Close again to exit offline." with the
// upload error's short kind text.
std::string upload_before_exit_failed_text(std::string_view kind_text);

enum class UnsavedChoice : std::uint8_t { None, SaveAndExit, Discard, Cancel };

// The label (the sync question when `upload` holds), 10 points of space, then the button row.
[[nodiscard]] UnsavedChoice draw_unsaved_prompt(bool upload);
// "Save & Exit", "Discard Changes" and "Cancel".
[[nodiscard]] UnsavedChoice unsaved_changes_buttons();

// What applying a choice works with. `upload`: a live client, no cloud decision pending and no
// staged remote copy.
struct UnsavedContext {
    state::VaultSession& session;
    const facts::FrameFacts& facts;
    bool upload = false;
    const state::SharedAppState& shared_state;
    const app::Runtime& runtime;
    std::optional<state::AppState>& next_state;
};

// After drawing: Save & Exit saves (also when the vault file has gone missing with nothing new in
// memory) and closes, or uploads first on a worker, or stays open with a toast when it cannot
// save; Discard closes without writing; Cancel goes back to the vault.
void apply_unsaved_choice(UnsavedChoice choice, UnsavedContext& ctx);

// The upload's worker. The session's Drive client moves into the job in the frame that starts it,
// so the session's release cannot reset the client under the upload; the job hands it back.
struct SaveAndExitJob {
    ::tarnwick::vault::Vault vault_copy;
    std::string etag;
    app::Runtime runtime;
    drive::SharedDriveClient drive_client;
    hardening::SharedKey key;
    state::SharedAppState shared_state;
    sync::SharedSyncActivity sync_activity;
    std::uint64_t session_generation = 0;
    std::uint64_t updated_at = 0;
};
void save_and_exit_thread(SaveAndExitJob job);

}  // namespace tarnwick::views::vault
