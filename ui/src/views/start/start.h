// The start decision (which screen follows Starting, from the files in the data directory) and
// the welcome screen with its two ways to begin. Neither changes the screen state: the decision
// returns the next screen, the welcome screen the button pressed, which the App applies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fsutil.h"
#include "result.h"
#include "state/facts.h"
#include "state/state.h"

namespace tarnwick::views::start {

// Which files exist comes from the frame's facts; only the vault file (and its version-tag
// sidecar) is read, and nothing is written.
state::AppState resolve_start_screen(const state::facts::FrameFacts& facts);

// The vault unlock screen over the bytes of local_vault.enc as they are; the read's error when
// they cannot be read. The version tag is the envelope's own when it parses (with
// `empty_tag_reads_sidecar`, only when that tag is not empty), otherwise the text of
// local_vault.etag, untrimmed.
Result<state::UnlockVault, fsutil::IoError> local_vault_unlock_screen(bool empty_tag_reads_sidecar);

inline constexpr std::string_view kLocalVaultReadFailed = "Failed to read local offline vault";
// The error screen's text for a local vault that cannot be read, with the reason in words: larger
// than the size every reader accepts, not a regular file, a symbolic link, no permission, or the
// system's own text.
std::string local_vault_read_error_text(const fsutil::IoError& e);

inline constexpr std::string_view kVersionLabel = "v1.0.40";

struct WelcomeView {
    bool portable_allowed = false;  // "Use Portable Mode" in place of "Use Local Vault"
};

struct WelcomeAction {
    enum class Choice { None, SyncWithDrive, PortableMode, LocalVault };
    Choice choice = Choice::None;
};

[[nodiscard]] WelcomeAction draw_welcome(const WelcomeView& view);

// What a choice leads to: the next screen and, for Google Drive, the slot of the connect worker
// to start once the frame has released the screen state (the worker's own result, or the error
// screen of a thread that could not start, needs it).
struct WelcomeOutcome {
    std::optional<state::AppState> next;
    state::SharedAuthUrlSlot connect_slot;
};

}  // namespace tarnwick::views::start
