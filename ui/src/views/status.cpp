#include "views/status.h"

#include <imgui.h>

#include <cmath>
#include <filesystem>
#include <system_error>

#include "core/portable.h"
#include "drive/client.h"
#include "drive/paths.h"
#include "fsutil.h"
#include "gui/widgets.h"
#include "sync/flags.h"

namespace tarnwick::views {
namespace {

constexpr std::string_view kClipboardSymbol = "\xF0\x9F\x93\x8B";  // U+1F4CB

ImVec4 rgba(int r, int g, int b) { return ImVec4(r / 255.0F, g / 255.0F, b / 255.0F, 1); }

app::SyncRequest request_for(const state::VaultSession& s) {
    return app::SyncRequest{s.key, std::string(s.vault.salt.view()), s.sync_activity};
}

// A status line in its colour, followed on the same row by its action when it has one.
void line(std::string_view text, std::optional<ImVec4> colour) {
    ImGui::AlignTextToFramePadding();
    if (colour) {
        gui::text_colored(*colour, text);
    } else {
        gui::text(text);
    }
}

}  // namespace

std::optional<Countdown> clipboard_countdown(app::Clock::duration elapsed, std::uint64_t timeout_secs) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const auto timeout = static_cast<double>(timeout_secs);
    if (timeout <= 0 || seconds >= timeout) return std::nullopt;
    const double remaining = timeout - std::max(0.0, seconds);
    return Countdown{static_cast<std::uint64_t>(std::ceil(remaining)), static_cast<float>(remaining / timeout)};
}

void draw_status_block(const StatusInputs& in, StatusRequests& out) {
    const bool portable = in.facts.portable;
    const std::uint32_t newer = sync::SYNC_FLAGS.remote_newer_format.load();
    if (in.read_only) {
        if (portable) {
            line("Status: Portable Mode (Read-Only Media)", rgba(255, 120, 120));
        } else {
            line("Status: Read-only local copy", rgba(255, 0, 0));
        }
    } else if (in.save_running) {
        line("Status: Saving to Google Drive...", rgba(255, 255, 0));
    } else if (!in.activity.empty()) {
        gui::spinner("status_spinner");
        ImGui::SameLine();
        line("Status: " + in.activity, rgba(255, 255, 0));
        if (in.activity.find("Authorizing") != std::string::npos) {
            ImGui::SameLine();
            if (gui::button("Cancel")) out.cancel_authorization = true;
        }
    } else if (in.pending_decision) {
        line("Status: Cloud conflict pending review", rgba(255, 255, 0));
        if (in.modal == nullptr || !vault::is_pending_cloud_decision(*in.modal)) {
            ImGui::SameLine();
            if (gui::button("Review...")) out.review_requested = true;
        }
    } else if (in.has_drive_client) {
        line("Status: Synced with Google Drive", std::nullopt);
    } else if (portable) {
        line("Status: Portable Mode", rgba(150, 255, 150));
    } else if (newer != 0) {
        line("Status: Cloud vault requires Tarnwick update (v" + std::to_string(newer) + ")", rgba(255, 0, 0));
        ImGui::SameLine();
        if (gui::button("Retry") && in.session != nullptr) out.sync_request = request_for(*in.session);
    } else if (!in.facts.drive.token_cache_present) {
        line("Status: Local Only (Google Drive not connected)", rgba(255, 180, 50));
        ImGui::SameLine();
        if (gui::button("Connect Google Drive") && in.session != nullptr) out.sync_request = request_for(*in.session);
    } else {
        line("Status: Offline local fallback", rgba(255, 0, 0));
        ImGui::SameLine();
        if (gui::button("Reconnect") && in.session != nullptr) out.sync_request = request_for(*in.session);
    }
    draw_status_details(in);
}

void draw_status_details(const StatusInputs& in) {
    if (in.session == nullptr) return;
    // Right to left from the panel's right edge: the serial, a gap, the bar, the symbol.
    const std::string serial = "Vault Serial: " + std::to_string(in.session->vault.serial_number);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float right = ImGui::GetWindowContentRegionMax().x;
    float x = right - ImGui::CalcTextSize(serial.c_str()).x;
    std::optional<Countdown> countdown;
    if (in.clipboard_copied_at) {
        countdown = clipboard_countdown(app::now() - *in.clipboard_copied_at, in.clipboard_timeout_secs);
    }
    constexpr float kBarWidth = 60;
    constexpr float kGap = 10;
    if (countdown) {
        const float symbol_width = ImGui::CalcTextSize(kClipboardSymbol.data(), kClipboardSymbol.data() + 4).x;
        const float start = x - kGap - kBarWidth - style.ItemSpacing.x - symbol_width;
        ImGui::SameLine(start);
        gui::text(kClipboardSymbol);
        ImGui::SameLine();
        gui::progress_bar(countdown->fill, ImVec2(kBarWidth, 0), std::to_string(countdown->seconds_left) + "s",
                          style.Colors[ImGuiCol_PlotHistogram]);
        ImGui::SameLine(x);
    } else {
        ImGui::SameLine(x);
    }
    gui::text(serial);
}

}  // namespace tarnwick::views
