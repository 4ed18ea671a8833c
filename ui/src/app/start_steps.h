// The start decision: which screen follows Starting, from the frame's facts and the vault file
// itself, which is read (with its version-tag sidecar) and never written.
#pragma once

#include <string>

#include "fsutil.h"
#include "result.h"
#include "state/facts.h"
#include "state/state.h"

namespace tarnwick::app {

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

// What "Cancel" leads to, first match wins: the unlock screen over a readable local vault, the
// token-cache unlock screen, the welcome screen (also for a vault file that cannot be read).
state::AppState screen_after_cancelled_sign_in(const state::facts::FrameFacts& facts);

}  // namespace tarnwick::app
