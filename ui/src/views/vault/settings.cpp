/*
 * Draws the settings dialog from a view of the live settings and hands back what the user did in
 * that frame; a second step, run after drawing, applies it. The timer rows and the platform's
 * privacy rows edit a copy, which travels back when it differs from the view, so the live settings
 * follow the fields while the snapshot from the opening stays as the way back. Saving drops that
 * snapshot, clamps the values and starts the write job. Leaving otherwise puts the snapshot back,
 * either at once or through the once-a-frame check that finds the dialog gone. Each way out
 * applies the screen-capture setting again.
 */
#include "views/vault/settings.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "biometric.h"
#include "core/config.h"
#include "gui/kit.h"
#include "gui/registry.h"
#include "gui/repaint.h"
#include "gui/theme.h"
#include "jobs/settings_save.h"
#include "state/clock.h"
#include "storage/kdf.h"
#include "views/vault/drive_card.h"
#include "views/vault/passphrase_fields.h"

namespace tarnwick::views::vault {

using gui::ButtonResponse;
using gui::ButtonStyle;
using gui::draw_collapsible_card;
using gui::icon;
using gui::IconKind;
using gui::premultiplied;
using gui::rgb;
using gui::same_line_at;
using gui::separator_line;
using gui::SettingsCard;
using gui::show_card;
using gui::show_dialog_window;
using gui::space;
using gui::status_badge;
using gui::StatusBadge;
using gui::strong_text;
using gui::styled_button;
using gui::styled_button_size;
using gui::styled_text;
using gui::TextStyle;

namespace {

namespace modal = state::modal;

constexpr float kCardGap = 8.0F;
// The width also serves to right-align the field in its row; the height is reached through the
// frame padding, since a drag field has no height argument.
const ImVec2 kSecondsFieldSize(92, 22);

const ImU32 kRowColour = rgb(0xE1E1E1);
const ImU32 kNoteColour = rgb(0x94A3B8);

void strong_caption(std::string_view text) {
    strong_text(text, gui::theme::kCaptionColour, gui::theme::kCaptionPoints);
}

void row_label(std::string_view text) {
    TextStyle style;
    style.points = 12.5F;
    style.colour = kRowColour;
    styled_text(text, style);
}

void note(std::string_view text, float width) {
    TextStyle style;
    style.points = 11.0F;
    style.colour = kNoteColour;
    style.wrap_width = width;
    styled_text(text, style);
}

// The numeric drag field over a number of seconds: 1 per point dragged, or a click (without
// dragging) and the digits typed, Enter or a click elsewhere to end; clamped to its range, shown
// with " sec". Its outline follows the state ImGui knew at the previous frame.
void seconds_field(std::string_view label, std::uint64_t& value, std::uint64_t min, std::uint64_t max) {
    // ImGui reads a C string up to its NUL, which a string_view does not promise.
    const std::string id(label);
    // Must be taken under the same ID stack as the DragScalar below, or the two ids differ and the
    // field never looks active or hovered.
    const ImGuiID widget = ImGui::GetID(id.c_str());
    const ImGuiContext& g = *GImGui;
    const bool active = g.ActiveId == widget;
    // The colours are pushed before the widget exists in this frame, so its hover can come only
    // from the last one.
    const bool hovered = g.HoveredIdPreviousFrame == widget;
    float outline = 1.0F;
    ImU32 border = premultiplied(117, 117, 117, 45);
    ImU32 fill = rgb(0x0C111A);
    if (active) {
        outline = 1.5F;
        border = rgb(0x38BDF8);
        // Typing into the field (after a double-click) shows the editing background.
        fill = g.TempInputId == widget ? rgb(0x0C0E1A) : rgb(0x121A28);
    } else if (hovered) {
        outline = 1.2F;
        border = premultiplied(182, 182, 182, 120);
        fill = rgb(0x121A28);
    }
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(0xFFFFFF));
    ImGui::PushStyleColor(ImGuiCol_Border, border);
    // One fill for all three states, so that ImGui's own hover and active colours do not replace
    // the one chosen above.
    ImGui::PushStyleColor(ImGuiCol_FrameBg, fill);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, fill);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, fill);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, outline);
    // A framed widget is as high as the font plus twice this padding: at a font size of 13 it is
    // (22 - 13) / 2 = 4.5, which gives 22 again.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(ImGui::GetStyle().FramePadding.x, (kSecondsFieldSize.y - ImGui::GetFontSize()) * 0.5F));
    ImGui::SetNextItemWidth(kSecondsFieldSize.x);
    // For this field only: other drag fields keep ImGui's default (Ctrl+click or a double-click).
    ImGuiIO& io = ImGui::GetIO();
    const bool click_types = std::exchange(io.ConfigDragClickToInputText, true);
    // Without AlwaysClamp the limits would hold for dragging but not for typed digits.
    ImGui::DragScalar(id.c_str(), ImGuiDataType_U64, &value, 1.0F, &min, &max, "%llu sec",
                      ImGuiSliderFlags_AlwaysClamp);
    // The flag belongs to the whole ImGui context, so the value found before is put back right
    // after the widget.
    io.ConfigDragClickToInputText = click_types;
    gui::record_last_item(label, gui::ItemKind::Other);
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(5);
    // Runs on untouched fields too: a live value outside the range is pulled in on the first frame
    // drawn and then counts as an edit in draw_settings. Needs min <= max.
    value = std::clamp(value, min, max);
}

// A row label with its control at the card's right edge.
template <typename Control>
void right_aligned_row(std::string_view text, float left, float width, float control_width, Control&& control) {
    // Lowers the plain text to the baseline of the framed control that follows on the line, so it
    // has to come before the label.
    ImGui::AlignTextToFramePadding();
    row_label(text);
    // With left 100, width 400 and a control of 92, the control starts at 408 and ends at 500, the
    // card's right edge.
    same_line_at(left + width - control_width);
    control();
}

void timers_card(core::AppConfig& config, float width) {
    show_card(width, [&] {
        const float left = ImGui::GetCursorScreenPos().x;
        strong_caption(kTimersCaption);
        space(6);
        right_aligned_row(kInactivityRow, left, width, kSecondsFieldSize.x, [&] {
            seconds_field(kInactivityField, config.inactivity_timeout_secs, core::kMinInactivityTimeoutSecs,
                          core::kMaxInactivityTimeoutSecs);
        });
        space(4);
        right_aligned_row(kClipboardRow, left, width, kSecondsFieldSize.x, [&] {
            seconds_field(kClipboardField, config.clipboard_timeout_secs, core::kMinClipboardTimeoutSecs,
                          core::kMaxClipboardTimeoutSecs);
        });
        // Gets the same edited copy as the timers, so a change made there is returned and undone
        // together with theirs.
        draw_platform_privacy_rows(config, width);
    });
}

// Shown only where a platform offers biometric unlock; neither build does.
void biometric_row(const SettingsView& view, float left, float width, SettingsAction& action) {
    const bool enabled = view.biometric_enabled;
    row_label(kBiometricRow);
    ImGui::SameLine();
    status_badge(enabled ? StatusBadge{"Active", rgb(0x34D399), true, false}
                         : StatusBadge{"Not Enrolled", rgb(0x94A3B8), true, false});
    if (enabled) {
        // Measured from the text the button will carry; the two must stay the same, or the button
        // misses the right edge.
        same_line_at(left + width - styled_button_size("Disable").x);
        action.disable_biometric =
            styled_button("Disable", IconKind::Close, "Disable", ButtonStyle::Neutral, true).clicked;
    } else {
        same_line_at(left + width - styled_button_size("Enable").x);
        action.enable_biometric = styled_button("Enable", IconKind::Check, "Enable", ButtonStyle::Accent, true).clicked;
    }
    space(6);
    separator_line(width, 6);
    space(6);
}

void security_card(const SettingsView& view, float width, SettingsAction& action) {
    show_card(width, [&] {
        const float left = ImGui::GetCursorScreenPos().x;
        strong_caption(kSecurityCaption);
        space(6);
        if (view.biometric_enabled) biometric_row(view, left, width, action);

        // The block is a reason in words: its presence disables the button and its text becomes
        // the note below. On read-only media the read-only note takes its place.
        const bool enabled = !view.read_only && !view.passphrase_change_block;
        bool clicked = false;
        right_aligned_row(kPassphraseRow, left, width, styled_button_size(kChangeEllipsis).x, [&] {
            ImGui::BeginDisabled(!enabled);
            clicked =
                styled_button(kChangeEllipsis, IconKind::Key, kChangeEllipsis, ButtonStyle::Neutral, true).clicked;
            ImGui::EndDisabled();
        });
        if (view.read_only) {
            space(2);
            note(kReadOnlyNote, width);
        } else if (view.passphrase_change_block) {
            space(2);
            note(*view.passphrase_change_block, width);
        }
        // Checked once more here, so that the request does not rest on the disabled drawing alone.
        action.change_passphrase = clicked && enabled;
    });
}

// The card's stored open state is named by the opening, so that each opening starts it anew.
std::string card_id(std::string_view name, std::uint32_t open_count) {
    // The third opening gives "twk_settings_sync_3", an id ImGui holds no state for yet.
    return std::string(name) + "_" + std::to_string(open_count);
}

DriveCardActions drive_card(const SettingsView& view, float width) {
    const DriveCardValues& v = view.drive;
    // Filled by the card's body; when the body does not run, the defaults go back and ask for
    // nothing.
    DriveCardActions actions;
    space(kCardGap);
    show_card(width, [&] {
        SettingsCard card;
        card.id = card_id("twk_settings_sync", view.open_count);
        card.title = kDriveCardTitle;
        card.title_colour = rgb(0x94A3B8);
        card.badge = drive_card_badge(v);
        // A missing client only sets how the card starts, while a pending state sets the forced
        // flag as well.
        card.default_open = !v.has_client || v.pending;
        card.force_open = v.pending;
        card.width = width;
        card.body = [&] { actions = draw_google_drive_section(v, width); };
        (void)draw_collapsible_card(card);
    });
    return actions;
}

bool danger_card(const SettingsView& view, float width) {
    // Stays false in a frame where the card's body is not run.
    bool reset = false;
    space(kCardGap);
    show_card(width, [&] {
        SettingsCard card;
        card.id = card_id("twk_settings_danger", view.open_count);
        card.title = kDangerTitle;
        card.title_colour = rgb(0xFCA5A5);
        card.badge = StatusBadge{std::string(kDangerBadge), rgb(0xF87171), false, false};
        card.width = width;
        card.body = [&] { reset = draw_danger_zone_section(width, view.read_only, view.busy); };
        (void)draw_collapsible_card(card);
    });
    return reset;
}

// The scroll area grows with its content (measured in the previous frame) up to `max_height`.
template <typename Body>
void scroll_area(float width, float max_height, Body&& body) {
    // Taken before BeginChild: inside the child both the storage and the ID stack are the child's
    // own.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID height_id = ImGui::GetID("twk_settings_content_height");
    // The first frame has no measurement and takes the full height; the next one corrects it.
    const float content = storage->GetFloat(height_id, max_height);
    // With a limit of 565, content of 300 gives an area of 300, while content of 900 gives 565 and
    // scrolls.
    ImGui::BeginChild("twk_settings_scroll", ImVec2(width, std::min(content, max_height)), false,
                      ImGuiWindowFlags_NoBackground);
    body();
    const ImGuiWindow* child = ImGui::GetCurrentWindow();
    // Scrolling shifts both positions alike, so the difference is the content's height at any
    // scroll offset. It must be read before EndChild, after which the current window is the parent
    // again.
    const float used = child->DC.CursorMaxPos.y - child->DC.CursorStartPos.y;
    ImGui::EndChild();
    // The half-point tolerance keeps rounding differences from asking for a repaint in every
    // frame.
    if (std::abs(used - content) > 0.5F) {
        storage->SetFloat(height_id, used);
        gui::request_repaint();
    }
}

void save_and_close(SettingsTarget& t) {
    // A snapshot left behind with the dialog closed would be put back by
    // restore_settings_unless_open, undoing the save.
    t.snapshot.reset();
    (void)core::clamp_config(t.config);
    hardening::set_screen_capture_protection(t.config.prevent_screen_capture);
    // Started after the clamping, so the job gets the clamped values; poll_settings_save collects
    // its toast.
    t.session.settings_save_job = jobs::start_settings_save(t.config, t.portable);
    t.session.modal = modal::None{};
}

void close_with_restore(SettingsTarget& t) {
    restore_settings_snapshot(t.config, t.snapshot);
    t.session.modal = modal::None{};
}

// The title row; true when its close button was clicked.
bool settings_header_row(float width) {
    const float left = ImGui::GetCursorScreenPos().x;
    icon(IconKind::Settings, 16, rgb(0x38BDF8));
    ImGui::SameLine();
    strong_text(kSettingsTitle, rgb(0xFFFFFF), 16.5F);
    same_line_at(left + width - styled_button_size(std::nullopt).x);
    const ButtonResponse close =
        styled_button(kSettingsClose, IconKind::Close, std::nullopt, ButtonStyle::Neutral, true);
    // Passed through "%s" because SetTooltip takes a format string.
    if (close.hovered) ImGui::SetTooltip("%s", std::string(kSettingsCloseHover).c_str());
    return close.clicked;
}

SettingsAction::Close settings_footer_row(float width) {
    const float left = ImGui::GetCursorScreenPos().x;
    const bool save = styled_button(kSaveAndClose, IconKind::Check, kSaveAndClose, ButtonStyle::Accent, true).clicked;
    same_line_at(left + width - styled_button_size(kSettingsCancel).x);
    const bool cancel =
        styled_button(kSettingsCancel, IconKind::Close, kSettingsCancel, ButtonStyle::Neutral, true).clicked;
    // Decided after both buttons are drawn, since returning at the first click would leave Cancel
    // out of that frame.
    if (save) return SettingsAction::Close::Save;
    if (cancel) return SettingsAction::Close::Restore;
    return SettingsAction::Close::Stay;
}

}  // namespace

void screen_capture_checkbox(bool& prevent) {
    // Only the live value changes; the window's affinity follows when the dialog closes.
    const gui::FontScope size(12.5F);
    ImGui::PushStyleColor(ImGuiCol_Text, kRowColour);
    // Passing data() works because the constant views a string literal, which ends in a NUL.
    ImGui::Checkbox(kScreenCaptureCheckbox.data(), &prevent);
    ImGui::PopStyleColor();
    gui::record_last_checkbox(kScreenCaptureCheckbox, prevent);
}

// A screen 400 wide gives 352; one of 800 gives 752, cut to 424; one of 340 gives 292, raised to
// 320.
float settings_width(float screen_width) { return std::clamp(screen_width - 48.0F, 320.0F, 424.0F); }

// A screen 720 high leaves 565; one of 300 would leave 145 and gets 220.
float settings_scroll_height(float screen_height) { return std::max(screen_height - 155.0F, 220.0F); }

void restore_settings_snapshot(core::AppConfig& live, std::optional<state::SettingsSnapshot>& snapshot) {
    // The exchange empties the snapshot as it is used, so the later once-a-frame check finds
    // nothing to put back.
    if (std::optional<state::SettingsSnapshot> taken = std::exchange(snapshot, std::nullopt)) live = taken->config;
    hardening::set_screen_capture_protection(live.prevent_screen_capture);
}

void poll_settings_save(state::VaultSession& session) {
    jobs::take_toast_job(session.settings_save_job, session.toast);
}

void open_settings(state::VaultSession& session, const core::AppConfig& live,
                   std::optional<state::SettingsSnapshot>& snapshot, std::uint32_t& open_count) {
    // Edits are live while the dialog shows, so a second snapshot would contain them and Cancel
    // could no longer undo them.
    if (!std::holds_alternative<modal::Settings>(session.modal)) {
        snapshot = state::SettingsSnapshot{live};
        ++open_count;
    }
    session.modal = modal::Settings{};
}

void restore_settings_unless_open(core::AppConfig& live, std::optional<state::SettingsSnapshot>& snapshot,
                                  const state::AppState& current) {
    if (!snapshot) return;
    const auto* unlocked = std::get_if<state::Unlocked>(&current);
    // The session pointer is tested before its modal is read, as an unlocked state may hold none.
    if (unlocked != nullptr && unlocked->session && std::holds_alternative<modal::Settings>(unlocked->session->modal))
        return;
    live = std::exchange(snapshot, std::nullopt)->config;
    hardening::set_screen_capture_protection(live.prevent_screen_capture);
}

bool draw_danger_zone_section(float card_width, bool read_only, bool busy) {
    TextStyle style;
    style.points = 12.0F;
    style.colour = rgb(0xE2E8F0);
    style.wrap_width = card_width;
    styled_text(kDangerText, style);
    bool enabled = !busy;
    if (read_only) {
        space(4);
        TextStyle small = style;
        small.points = 11.5F;
        small.colour = rgb(0x94A3B8);
        styled_text(kDangerReadOnlyNote, small);
        space(6);
        enabled = false;
    } else {
        space(6);
    }
    // Either reason is enough: read-only media, or work in progress.
    ImGui::BeginDisabled(!enabled);
    const bool clicked =
        styled_button(kFactoryResetButton, IconKind::Trash, kFactoryResetButton, ButtonStyle::Danger, true).clicked;
    ImGui::EndDisabled();
    return clicked && enabled;
}

SettingsAction draw_settings(const SettingsView& view) {
    SettingsAction action;
    // The false turns key repeat off, so holding Escape asks once.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
        action.close = SettingsAction::Close::Restore;
        return action;
    }
    const ImVec2 screen = ImGui::GetIO().DisplaySize;
    const float width = settings_width(screen.x);
    const float scroll_height = settings_scroll_height(screen.y);
    // The view is const; the fields write here and the comparison at the end finds what changed.
    core::AppConfig edited = view.config;
    show_dialog_window(kSettingsScrim, kSettingsWindow, [&] {
        // An item without height that holds the content at full width even where the rows are
        // narrower.
        ImGui::Dummy(ImVec2(width, 0));
        const bool close = settings_header_row(width);
        space(10);
        // Measured outside the scroll area: inside it the width would depend on whether its scroll
        // bar shows, which depends on the height the width gives the wrapped texts.
        const float card = std::max(std::min(ImGui::GetContentRegionAvail().x - 4, width), 260.0F) - 22;
        // With 424 available the cards get min(420, 424) - 22 = 398, and they do not go below 260
        // - 22 = 238.
        scroll_area(width, scroll_height, [&] {
            timers_card(edited, card);
            space(kCardGap);
            security_card(view, card, action);
            // A portable copy that syncs has its connection to show and manage as any other.
            if (!view.portable || view.drive.has_client || view.drive.token_file) action.drive = drive_card(view, card);
            action.factory_reset = danger_card(view, card);
        });
        space(10);
        separator_line(width, 6);
        space(6);
        const SettingsAction::Close footer = settings_footer_row(width);
        // The title row's close button wins over the footer's answer.
        action.close = close ? SettingsAction::Close::Restore : footer;
    });
    if (edited != view.config) action.config = edited;
    return action;
}

void apply_settings_action(SettingsTarget& t, const SettingsAction& action) {
    state::VaultSession& s = t.session;
    // First, so that Save writes this frame's values and Restore can overwrite them.
    if (action.config) t.config = *action.config;
    if (action.close == SettingsAction::Close::Restore) close_with_restore(t);
    if (action.disable_biometric) {
        biometric::disable();
        s.toast = state::Toast{"Biometric login disabled.", state::now()};
    }
    if (action.enable_biometric) {
        // The session's own parameters when it has them, otherwise the recommended ones.
        const storage::KdfParams params = storage::session_kdf_params().value_or(storage::KdfParams::recommended());
        auto r = biometric::enable(*s.key, params);
        s.toast = state::Toast{r.has_value() ? std::string("Touch ID Secure Enclave login enabled.") : r.error(),
                               state::now()};
    }
    // The snapshot is left in place: with another dialog in the modal,
    // restore_settings_unless_open puts it back, so unsaved edits do not survive the hand-over.
    if (action.change_passphrase) s.modal = modal::ChangePassphrase{};
    DriveCardTarget drive{s, t.app_toast, t.shared_state, t.runtime, t.saving};
    apply_drive_card_actions(drive, action.drive);
    if (action.factory_reset) s.modal = modal::FactoryReset{};
    // Last, because it ends with no dialog open and would otherwise be overruled by a modal set
    // above.
    if (action.close == SettingsAction::Close::Save) save_and_close(t);
}

}  // namespace tarnwick::views::vault
