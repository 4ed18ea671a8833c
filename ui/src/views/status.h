// The one-line status panel above the unlocked vault: where the vault stands, the one action
// that fits, the vault serial and the clipboard countdown. Its buttons only fill requests that
// the frame acts on after drawing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "clock.h"
#include "facts.h"
#include "save_job.h"
#include "state.h"

namespace tarnwick::views {

struct StatusInputs {
    std::uint64_t clipboard_timeout_secs = 30;
    bool read_only = false;
    bool save_running = false;
    std::string activity;  // a copy of the session's sync activity text
    bool pending_decision = false;
    const vault::VaultModal* modal = nullptr;
    bool has_drive_client = false;
    const state::VaultSession* session = nullptr;
    std::optional<app::Clock::time_point> clipboard_copied_at;
    facts::FrameFacts facts;
};

struct StatusRequests {
    bool review_requested = false;
    bool cancel_authorization = false;  // applied after drawing: it takes the sync flags' lock
    std::optional<app::SyncRequest> sync_request;
};

// The status line and its button, then the details at the right edge.
void draw_status_block(const StatusInputs& in, StatusRequests& out);
// "Vault Serial: {}" and, while a copied secret waits to be cleared, the countdown.
void draw_status_details(const StatusInputs& in);

// The countdown's remaining whole seconds (rounded up) and bar fill, or none once it ran out.
struct Countdown {
    std::uint64_t seconds_left;
    float fill;
};
std::optional<Countdown> clipboard_countdown(app::Clock::duration elapsed, std::uint64_t timeout_secs);

}  // namespace tarnwick::views
