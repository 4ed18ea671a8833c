// The start decision (which screen follows Starting, from the files in the data directory) and
// the welcome screen with its two ways to begin. Neither changes the screen state: each returns
// the next screen.
#pragma once

#include <optional>

#include "facts.h"
#include "state.h"

namespace tarnwick::app {
class App;
}  // namespace tarnwick::app

namespace tarnwick::views::start {

// Which files exist comes from the frame's facts; only the vault file (and its version-tag
// sidecar) is read, and nothing is written.
state::AppState resolve_start_screen(const facts::FrameFacts& facts);

// The vault unlock screen over the bytes of local_vault.enc as they are; none when they cannot
// be read. The version tag is the envelope's own when it parses (with `empty_tag_reads_sidecar`,
// only when that tag is not empty), otherwise the text of local_vault.etag, untrimmed.
std::optional<state::UnlockVault> local_vault_unlock_screen(bool empty_tag_reads_sidecar);

inline constexpr std::string_view kVersionLabel = "v1.0.40";

// The welcome screen for one frame; the screen a button chose, or none.
std::optional<state::AppState> show(app::App& app);

}  // namespace tarnwick::views::start
