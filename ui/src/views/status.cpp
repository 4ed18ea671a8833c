/*
 * Works in two passes over the same inputs: plan_status_block chooses the text, colour and action
 * and computes every position, then draw_status_block puts the pieces there. Both need a current
 * ImGui frame, since widths come from the active font and style, and the font and style must not
 * change between them. A click only fills StatusRequests. The plan also reads the clock and a
 * shared sync flag, so it holds for one frame.
 */
#include "views/status.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/paths.h"
#include "core/portable.h"
#include "fsutil.h"
#include "gui/charmap.h"
#include "gui/widgets.h"
#include "state/sync_flags.h"
#include "sync/sync.h"

namespace tarnwick::views {
namespace {

using gui::kClipboardSymbol;

ImVec4 rgba(int r, int g, int b) { return ImVec4(r / 255.0F, g / 255.0F, b / 255.0F, 1); }

// The salt is copied into a string of its own, so the request holds no view into the session's
// vault.
jobs::SyncRequest request_for(const state::VaultSession& s) {
    return jobs::SyncRequest{s.key, std::string(s.vault.salt.view()), s.sync_activity};
}

constexpr float kBarWidth = 60;
constexpr float kSerialGap = 10;

// The extent of program text as drawn, wrapped at `wrap` when it is above 0.
ImVec2 measure(std::string_view text, float wrap = 0) {
    // Measures the converted display text, not the raw string, so that the width matches what is
    // drawn. ImGui takes -1 as "do not wrap".
    const gui::DisplayText shown(text);
    return ImGui::CalcTextSize(shown.c_str(), shown.end(), false, wrap > 0 ? wrap : -1.0F);
}

std::string_view action_label(StatusAction a) {
    switch (a) {
        case StatusAction::Cancel:
            return "Cancel";
        case StatusAction::Review:
            return "Review...";
        case StatusAction::Retry:
            return "Retry";
        case StatusAction::Connect:
            return "Connect Google Drive";
        case StatusAction::Reconnect:
            return "Reconnect";
        case StatusAction::None:
            break;
    }
    return {};
}

// From the right edge leftwards: the serial, a gap, the countdown's bar and its symbol.
float details_width(const StatusPlan& p) {
    if (p.serial.empty()) return 0;
    float w = measure(p.serial).x;
    if (p.countdown) w += kSerialGap + kBarWidth + ImGui::GetStyle().ItemSpacing.x + measure(kClipboardSymbol).x;
    return w;
}

// Retry, Connect and Reconnect differ only in their label: all three ask for the same sync.
// Without a session there is no key to sync with, and the click does nothing.
void act(StatusAction a, const StatusInputs& in, StatusRequests& out) {
    switch (a) {
        case StatusAction::Cancel:
            out.cancel_authorization = true;
            break;
        case StatusAction::Review:
            out.review_requested = true;
            break;
        case StatusAction::Retry:
        case StatusAction::Connect:
        case StatusAction::Reconnect:
            if (in.session != nullptr) out.sync_request = request_for(*in.session);
            break;
        case StatusAction::None:
            break;
    }
}

}  // namespace

// With a timeout of 30 s and 12.4 s elapsed, 17.6 s remain: the label says 18 and the fill is
// about 0.59. Rounding up means that 0 is never shown, as the countdown is gone by then. A timeout
// of 0 gives none, which also avoids the division, and a negative elapsed time counts as 0, so the
// bar is never more than full.
std::optional<Countdown> clipboard_countdown(state::Clock::duration elapsed, std::uint64_t timeout_secs) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const auto timeout = static_cast<double>(timeout_secs);
    if (timeout <= 0 || seconds >= timeout) return std::nullopt;
    const double remaining = timeout - std::max(0.0, seconds);
    return Countdown{static_cast<std::uint64_t>(std::ceil(remaining)), static_cast<float>(remaining / timeout)};
}

StatusPlan plan_status_block(const StatusInputs& in, float content_width) {
    StatusPlan p;
    const bool portable = in.facts.portable;
    // Loaded once, so that the test and the version number in the text use the same value.
    const std::uint32_t newer = state::SYNC_FLAGS.remote_newer_format.load();
    const auto set = [&p](std::string text, std::optional<ImVec4> colour, StatusAction action = StatusAction::None) {
        p.text = std::move(text);
        p.colour = colour;
        p.action = action;
    };
    // The order is the priority: a read-only vault is reported as such even while a save runs, and
    // a present Drive client hides the portable, update and sign-in lines further down.
    if (in.read_only) {
        if (portable) {
            set("Status: Portable Mode (Read-Only Media)", rgba(255, 120, 120));
        } else {
            set("Status: Read-only local copy", rgba(255, 0, 0));
        }
    } else if (in.save_running) {
        set("Status: Saving to Google Drive...", rgba(255, 255, 0));
    } else if (!in.activity.empty()) {
        p.spinner = true;
        set("Status: " + in.activity, rgba(255, 255, 0),
            in.activity_kind == state::ActivityKind::Authorizing ? StatusAction::Cancel : StatusAction::None);
    } else if (in.pending_decision) {
        // Review is offered only while the decision dialog is not already open; a null modal
        // counts as not open.
        const bool open = in.modal != nullptr && state::is_pending_cloud_decision(*in.modal);
        set("Status: Cloud conflict pending review", rgba(255, 255, 0),
            open ? StatusAction::None : StatusAction::Review);
    } else if (in.has_drive_client && in.sync_retry_in) {
        set("Status: Retrying sync with Google Drive in " + std::to_string(in.sync_retry_in->count()) + " s...",
            rgba(255, 255, 0));
    } else if (in.has_drive_client) {
        set("Status: Synced with Google Drive", std::nullopt);
    } else if (portable) {
        set("Status: Portable Mode", rgba(150, 255, 150));
    } else if (newer != 0) {
        set("Status: Cloud vault requires Tarnwick update (v" + std::to_string(newer) + ")", rgba(255, 0, 0),
            StatusAction::Retry);
    } else if (in.session != nullptr && in.session->sign_in_expired) {
        set(std::string(sync::kSignInExpiredStatus), rgba(255, 0, 0), StatusAction::Reconnect);
    } else if (!in.facts.drive.token_cache_present) {
        set("Status: Local Only (Google Drive not connected)", rgba(255, 180, 50), StatusAction::Connect);
    } else {
        set("Status: Offline local fallback", rgba(255, 0, 0), StatusAction::Reconnect);
    }
    if (in.session != nullptr) {
        p.serial = "Vault Serial: " + std::to_string(in.session->vault.serial_number);
        if (in.clipboard_copied_at) {
            p.countdown = clipboard_countdown(state::now() - *in.clipboard_copied_at, in.clipboard_timeout_secs);
        }
    }

    // Left to right, each piece on the current row while it fits, else at the start of a new one.
    const ImGuiStyle& style = ImGui::GetStyle();
    // At least 1, so that the arithmetic below also holds for a collapsed or zero-width panel.
    const float width = std::max(content_width, 1.0F);
    const float gap = style.ItemSpacing.x;
    const float row_height = ImGui::GetFrameHeight();
    float row_top = 0;
    float bottom = row_height;
    float x = 0;  // where the row's last piece ends; 0 on an empty row
    // Starts from `bottom`, which wrapped text may have pushed below one row height, so the new
    // row clears every line of it.
    const auto next_row = [&] {
        row_top = bottom + style.ItemSpacing.y;
        bottom = row_top + row_height;
        x = 0;
    };
    if (p.spinner) {
        p.spinner_at = ImVec2(0, style.FramePadding.y);
        x = ImGui::GetFontSize();
    }
    const float text_x = x > 0 ? x + gap : 0;
    const float text_width = measure(p.text).x;
    p.text_at = ImVec2(text_x, 0);
    // Text that is too wide wraps in the space right of the spinner and ends its row. With a panel
    // of 300, text of 420, a font height of 13, vertical padding of 3 and spacing of 4, two lines
    // make bottom 26 + 6 = 32, and the next row starts at 36.
    if (text_x + text_width <= width) {
        x = text_x + text_width;
    } else {
        p.text_wrap = std::max(width - text_x, 1.0F);
        bottom = std::max(bottom, measure(p.text, p.text_wrap).y + style.FramePadding.y * 2);
        next_row();
    }
    if (p.action != StatusAction::None) {
        const float button = measure(action_label(p.action)).x + style.FramePadding.x * 2;
        // A piece moves down only from a row that already holds something; on an empty row it
        // stays, even if wider than the panel, since another row would not help. With width 300, x
        // 200, gap 8 and a button of 100, the end would be 308, so the button starts a new row.
        if (x > 0 && x + gap + button > width) next_row();
        p.action_at = ImVec2(x > 0 ? x + gap : 0, row_top);
        x = p.action_at.x + button;
    }
    const float details = details_width(p);
    if (details > 0) {
        if (x > 0 && x + gap + details > width) next_row();
        // Right-aligned: details of 120 in a width of 300 start at 180. Wider than the panel, they
        // start at 0 and run over on the right.
        p.details_at = ImVec2(std::max(0.0F, width - details), row_top);
        x = width;
    }
    // x is 0 here only when wrapped text opened a row that nothing then used. That row is not
    // counted: in the example above, 36 - 4 gives back 32.
    p.height = x > 0 ? bottom : row_top - style.ItemSpacing.y;
    return p;
}

void draw_status_block(const StatusPlan& plan, const StatusInputs& in, StatusRequests& out) {
    const ImVec2 origin = ImGui::GetCursorPos();
    const auto at = [&origin](ImVec2 offset) { ImGui::SetCursorPos(ImVec2(origin.x + offset.x, origin.y + offset.y)); };
    if (plan.spinner) {
        at(plan.spinner_at);
        gui::spinner("status_spinner");
    }
    at(plan.text_at);
    ImGui::AlignTextToFramePadding();
    // ImGui expects a wrap position in window coordinates, not a width, so this must come after
    // the cursor has been moved to the text.
    if (plan.text_wrap > 0) ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + plan.text_wrap);
    if (plan.colour) {
        gui::text_colored(*plan.colour, plan.text);
    } else {
        gui::text(plan.text);
    }
    if (plan.text_wrap > 0) ImGui::PopTextWrapPos();
    if (plan.action != StatusAction::None) {
        at(plan.action_at);
        if (gui::button(action_label(plan.action))) act(plan.action, in, out);
    }
    // The countdown is planned only together with a serial, so leaving here drops neither.
    if (plan.serial.empty()) return;
    at(plan.details_at);
    if (plan.countdown) {
        ImGui::AlignTextToFramePadding();
        gui::text(kClipboardSymbol);
        ImGui::SameLine();
        gui::progress_bar(plan.countdown->fill, ImVec2(kBarWidth, 0),
                          std::to_string(plan.countdown->seconds_left) + "s",
                          ImGui::GetStyle().Colors[ImGuiCol_PlotHistogram]);
        // The explicit gap replaces the style's spacing and matches the kSerialGap counted in
        // details_width.
        ImGui::SameLine(0, kSerialGap);
    }
    ImGui::AlignTextToFramePadding();
    gui::text(plan.serial);
}

}  // namespace tarnwick::views
