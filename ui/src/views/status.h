// The one-line status panel above the unlocked vault: where the vault stands, the one action
// that fits, the vault serial and the clipboard countdown. Its buttons only fill requests that
// the frame acts on after drawing.
#pragma once

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "jobs/save.h"
#include "state/clock.h"
#include "state/facts.h"
#include "state/state.h"
#include "state/sync_flags.h"

namespace tarnwick::views {

struct StatusInputs {
    std::uint64_t clipboard_timeout_secs = 30;
    bool read_only = false;
    bool save_running = false;
    std::string activity;  // a copy of the session's sync activity text
    state::ActivityKind activity_kind = state::ActivityKind::Checking;
    bool pending_decision = false;
    const state::VaultModal* modal = nullptr;
    bool has_drive_client = false;
    // Uploads wait out a conflict back-off for this long (whole seconds, rounded up).
    std::optional<std::chrono::seconds> sync_retry_in;
    const state::VaultSession* session = nullptr;
    std::optional<state::Clock::time_point> clipboard_copied_at;
    state::facts::FrameFacts facts;
};

// The countdown's remaining whole seconds (rounded up) and bar fill, or none once it ran out.
struct Countdown {
    std::uint64_t seconds_left;
    float fill;
};
std::optional<Countdown> clipboard_countdown(state::Clock::duration elapsed, std::uint64_t timeout_secs);

struct StatusRequests {
    bool review_requested = false;
    bool cancel_authorization = false;  // applied after drawing: it takes the sync flags' lock
    std::optional<jobs::SyncRequest> sync_request;
};

enum class StatusAction : unsigned char { None, Cancel, Review, Retry, Connect, Reconnect };

// Where the status line, its action and the details go in a panel of a given content width.
// Pieces stay on the row while they fit; the line wraps when it is wider than the panel, the
// action moves below it and the details below both, right-aligned, so nothing overlaps at any
// width. Positions are relative to the panel's content origin.
struct StatusPlan {
    std::string text;
    std::optional<ImVec4> colour;  // none: the theme's text colour
    bool spinner = false;
    StatusAction action = StatusAction::None;
    std::optional<Countdown> countdown;
    std::string serial;  // "Vault Serial: {}", empty without a session

    ImVec2 spinner_at;
    ImVec2 text_at;
    float text_wrap = 0;  // the width the line wraps at, 0 when it fits on one line
    ImVec2 action_at;
    ImVec2 details_at;
    float height = 0;  // of the content
};

// Picks the first status line that applies (the token cache's presence from the frame's facts) and lays the
// row out.
StatusPlan plan_status_block(const StatusInputs& in, float content_width);
// The status line and its button, then the details (the serial and, while a copied secret waits
// to be cleared, the countdown), where the plan put them.
void draw_status_block(const StatusPlan& plan, const StatusInputs& in, StatusRequests& out);

}  // namespace tarnwick::views
