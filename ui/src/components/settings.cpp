/*
 * Draws the settings dialog and applies what the user does in it. The controls edit the App's live
 * configuration directly, so the way the dialog is closed decides what becomes of the edits:
 * saving drops the snapshot and keeps them, while Escape, the close button and Cancel go back
 * through the snapshot. Inside the window come the header row, a scroll area with the cards, and
 * the footer. A card that leads to another dialog replaces the open dialog in the context, which
 * ends this one.
 */
#include "components/settings.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "app.h"
#include "biometric.h"
#include "clock.h"
#include "components/drive_card.h"
#include "core/config.h"
#include "gui/kit.h"
#include "gui/registry.h"
#include "gui/repaint.h"
#include "storage/kdf.h"
#include "sync/sync.h"
#include "views/vault/passphrase_fields.h"

namespace tarnwick::components::dialogs {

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

namespace modal = views::vault::modal;

constexpr float kCardGap = 8.0F;
const ImVec2 kSecondsFieldSize(92, 22);

const ImU32 kCaptionColour = rgb(0x94A3B8);
const ImU32 kRowColour = rgb(0xE1E1E1);
const ImU32 kNoteColour = rgb(0x94A3B8);

void caption(std::string_view text) { strong_text(text, kCaptionColour, 11.0F); }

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

// The shared way out for Escape, the close button and Cancel. The configuration is restored before
// the dialog goes, since the edits were made to the live values.
void close_with_restore(SettingsContext& ctx) {
    restore_settings_snapshot(ctx.app, ctx.portable);
    ctx.modal = modal::None{};
}

// The numeric drag field over a number of seconds: 1 per point dragged, clamped to its range,
// shown with " sec". Its outline follows the state ImGui knew at the previous frame.
void seconds_field(std::string_view label, std::uint64_t& value, std::uint64_t min, std::uint64_t max) {
    // ImGui wants a zero-terminated string, which a string_view does not promise, so the label is
    // copied.
    const std::string id(label);
    // Must be computed at the same place in the ID stack as the DragScalar below. Only then is it
    // that widget's id, and the comparisons with the active and the hovered item work before the
    // widget is submitted.
    const ImGuiID widget = ImGui::GetID(id.c_str());
    const ImGuiContext& g = *GImGui;
    const bool active = g.ActiveId == widget;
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
    // The same fill goes to all three frame colours, so that ImGui's own hover and active handling
    // cannot replace the one chosen above.
    ImGui::PushStyleColor(ImGuiCol_FrameBg, fill);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, fill);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, fill);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, outline);
    // Padding brings the field to its fixed height: with a font size of 13 it is (22 - 13) * 0.5 =
    // 4.5 above and below, and 13 + 9 gives 22.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(ImGui::GetStyle().FramePadding.x, (kSecondsFieldSize.y - ImGui::GetFontSize()) * 0.5F));
    ImGui::SetNextItemWidth(kSecondsFieldSize.x);
    // AlwaysClamp holds typed numbers to the range as well, not only dragged ones. The format has
    // to fit the unsigned 64-bit type.
    ImGui::DragScalar(id.c_str(), ImGuiDataType_U64, &value, 1.0F, &min, &max, "%llu sec",
                      ImGuiSliderFlags_AlwaysClamp);
    // Has to follow the DragScalar directly, as it records the item submitted last.
    gui::record_last_item(label, gui::ItemKind::Other);
    // The counts must match the pushes above, two style variables and five colours; a style left
    // pushed would colour what is drawn next.
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(5);
    // Applied in each frame, also without an edit, so a configured value outside the range is
    // corrected as soon as the field is drawn.
    value = std::clamp(value, min, max);
}

// A row label with its control at the card's right edge.
template <typename Control>
void right_aligned_row(std::string_view text, float left, float width, float control_width, Control&& control) {
    // Moves the label down by the frame padding, so that its text lines up with the text inside
    // the framed control beside it.
    ImGui::AlignTextToFramePadding();
    row_label(text);
    // Example: with the left edge at 20, a width of 300 and a control of 92, the control starts at
    // 228 and ends at 320, the card's right edge.
    same_line_at(left + width - control_width);
    control();
}

void timers_card(SettingsContext& ctx, float width) {
    show_card(width, [&] {
        // Taken before anything is drawn in the card, as later items move the cursor. The rows
        // need this left edge to place their controls.
        const float left = ImGui::GetCursorScreenPos().x;
        caption(kTimersCaption);
        space(6);
        // The field works on the live configuration itself; nothing is copied back when the dialog
        // is saved.
        right_aligned_row(kInactivityRow, left, width, kSecondsFieldSize.x, [&] {
            seconds_field(kInactivityField, ctx.app.config.inactivity_timeout_secs, core::kMinInactivityTimeoutSecs,
                          core::kMaxInactivityTimeoutSecs);
        });
        space(4);
        right_aligned_row(kClipboardRow, left, width, kSecondsFieldSize.x, [&] {
            seconds_field(kClipboardField, ctx.app.config.clipboard_timeout_secs, core::kMinClipboardTimeoutSecs,
                          core::kMaxClipboardTimeoutSecs);
        });
        draw_platform_privacy_rows(ctx.app.config, width);
    });
}

// Shown only where a platform offers biometric unlock; neither build does.
void biometric_row(SettingsContext& ctx, float left, float width) {
    const bool enabled = ctx.app.facts.biometric_enabled;
    row_label(kBiometricRow);
    ImGui::SameLine();
    status_badge(enabled ? StatusBadge{"Active", rgb(0x34D399), true, false}
                         : StatusBadge{"Not Enrolled", rgb(0x94A3B8), true, false});
    if (enabled) {
        same_line_at(left + width - styled_button_size("Disable").x);
        if (styled_button("Disable", IconKind::Close, "Disable", ButtonStyle::Neutral, true).clicked) {
            biometric::disable();
            ctx.toast = state::Toast{"Biometric login disabled.", app::now()};
        }
    } else {
        same_line_at(left + width - styled_button_size("Enable").x);
        if (styled_button("Enable", IconKind::Check, "Enable", ButtonStyle::Accent, true).clicked) {
            // Uses the key derivation parameters of the session when there are any, and the
            // recommended ones otherwise.
            const storage::KdfParams params = core::session_kdf_params().value_or(storage::KdfParams::recommended());
            auto r = biometric::enable(*ctx.key, params);
            // A failure is not handled apart: its error text simply becomes the toast.
            ctx.toast = state::Toast{r.has_value() ? std::string("Touch ID Secure Enclave login enabled.") : r.error(),
                                     app::now()};
        }
    }
    space(6);
    separator_line(width, 6);
    space(6);
}

void security_card(SettingsContext& ctx, float width) {
    show_card(width, [&] {
        const float left = ImGui::GetCursorScreenPos().x;
        caption(kSecurityCaption);
        space(6);
        if (ctx.app.facts.biometric_enabled) biometric_row(ctx, left, width);

        // Either reason disables the button, but only one note is shown below: the read-only note
        // comes before the text about a blocked passphrase change.
        const bool enabled = !ctx.read_only && !ctx.passphrase_change_block;
        bool clicked = false;
        right_aligned_row(kPassphraseRow, left, width, styled_button_size(kChangeEllipsis).x, [&] {
            ImGui::BeginDisabled(!enabled);
            clicked =
                styled_button(kChangeEllipsis, IconKind::Key, kChangeEllipsis, ButtonStyle::Neutral, true).clicked;
            ImGui::EndDisabled();
        });
        if (ctx.read_only) {
            space(2);
            note(kReadOnlyNote, width);
        } else if (ctx.passphrase_change_block) {
            space(2);
            note(*ctx.passphrase_change_block, width);
        }
        // The dialog is replaced only after the whole card is drawn, and only when the button was
        // enabled.
        if (clicked && enabled) ctx.modal = modal::ChangePassphrase{};
    });
}

// Dereferences the session without a check, so the card may be drawn only when there is one;
// show_settings_modal sees to that.
DriveCardValues drive_values(const SettingsContext& ctx) {
    const state::VaultSession& s = *ctx.session;
    DriveCardValues v;
    v.has_client = s.drive_client != nullptr;
    v.pending = !ctx.portable && ctx.app.facts.pending_remote_present;
    v.token_file = ctx.app.facts.drive.token_cache_present;
    v.unsaved = s.unsaved();
    v.saving = ctx.saving;
    v.read_only = ctx.read_only;
    v.activity = s.sync_activity->read();
    if (s.vault.google_account_email) v.email = std::string(s.vault.google_account_email->view());
    return v;
}

void drive_card(SettingsContext& ctx, float width) {
    // Computed once before drawing, so that the badge in the title and the body of the card rest
    // on the same values.
    const DriveCardValues v = drive_values(ctx);
    DriveCardActions actions;
    space(kCardGap);
    show_card(width, [&] {
        SettingsCard card;
        // The number of openings is part of the id, so a changed number gives a new id, apart from
        // any open or closed state kept under the old one.
        card.id = "twk_settings_sync_" + std::to_string(ctx.app.settings_open_count);
        card.title = kDriveCardTitle;
        card.title_colour = rgb(0x94A3B8);
        card.badge = drive_card_badge(v);
        // A connected vault without a conflict starts with the card closed. A missing client or a
        // pending conflict starts it open, and the conflict also forces it open.
        card.default_open = !v.has_client || v.pending;
        card.force_open = v.pending;
        card.width = width;
        card.body = [&] { draw_google_drive_section(v, width, actions); };
        (void)draw_collapsible_card(card);
    });
    state::VaultSession& s = *ctx.session;
    // Acted on after the card is finished, so the session does not change halfway through drawing
    // it. If the body did not run, every action is still false and nothing happens.
    if (actions.disconnect) {
        disconnect_drive(s, ctx.runtime);
        post_status_and_toast(ctx.app, ctx.toast, kDisconnectedToast);
    } else if (actions.review) {
        ctx.modal = sync::load_pending_prompt(s.vault, *s.key);
    } else if (actions.primary && !ctx.saving) {
        sync::request_sync(ctx.shared_state, s.sync_activity, ctx.runtime, s.key, std::string(s.vault.salt.view()));
    }
}

void danger_card(SettingsContext& ctx, float width) {
    space(kCardGap);
    show_card(width, [&] {
        SettingsCard card;
        card.id = "twk_settings_danger_" + std::to_string(ctx.app.settings_open_count);
        card.title = kDangerTitle;
        card.title_colour = rgb(0xFCA5A5);
        card.badge = StatusBadge{std::string(kDangerBadge), rgb(0xF87171), false, false};
        card.width = width;
        // The section gets the context's dialog by reference, so a click on the reset button
        // replaces the settings dialog from inside the body.
        card.body = [&] { draw_danger_zone_section(width, ctx.modal, ctx.read_only, ctx.busy); };
        (void)draw_collapsible_card(card);
    });
}

// The scroll area grows with its content (measured in the previous frame) up to `max_height`.
template <typename Body>
void scroll_area(float width, float max_height, Body&& body) {
    // Taken before BeginChild, since both the storage and the id belong to the current window.
    // Inside the child they would be different ones.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID height_id = ImGui::GetID("twk_settings_content_height");
    // Example with a maximum of 400: the first frame has no stored height and uses 400. Content of
    // 250 is then stored and the next frame's area is 250 high; content of 600 is stored too, but
    // the area stays at 400 and scrolls.
    const float content = storage->GetFloat(height_id, max_height);
    ImGui::BeginChild("twk_settings_scroll", ImVec2(width, std::min(content, max_height)), false,
                      ImGuiWindowFlags_NoBackground);
    body();
    // The child must still be the current window here, so the measuring comes before EndChild.
    const ImGuiWindow* child = ImGui::GetCurrentWindow();
    const float used = child->DC.CursorMaxPos.y - child->DC.CursorStartPos.y;
    ImGui::EndChild();
    // The tolerance of half a point keeps rounding differences from asking for a repaint again and
    // again. A real change needs the repaint, because the new height takes effect only in the next
    // frame.
    if (std::abs(used - content) > 0.5F) {
        storage->SetFloat(height_id, used);
        gui::request_repaint();
    }
}

void save_and_close(SettingsContext& ctx) {
    // Dropped first, so that no later restore can bring back the configuration from before these
    // edits.
    ctx.app.settings_snapshot.reset();
    (void)core::clamp_config(ctx.app.config);
    // Comes after the clamping, so that what is applied to the window and what is written to disk
    // are the same corrected configuration.
    hardening::set_screen_capture_protection(ctx.app.config.prevent_screen_capture);
    std::string toast;
    // In portable mode nothing is written and the values hold in memory only. An installed copy
    // whose save fails keeps the new values in memory as well: the dialog closes all the same and
    // the toast carries the error.
    if (ctx.portable) {
        toast = kSettingsPortable;
    } else if (auto saved = core::save_config(ctx.app.config); saved.has_value()) {
        toast = kSettingsSaved;
    } else {
        toast = "Failed to save settings: " + saved.error();
    }
    ctx.toast = state::Toast{std::move(toast), app::now()};
    ctx.modal = modal::None{};
}

void header_row(SettingsContext& ctx, float width) {
    const float left = ImGui::GetCursorScreenPos().x;
    icon(IconKind::Settings, 16, rgb(0x38BDF8));
    ImGui::SameLine();
    strong_text(kSettingsTitle, rgb(0xFFFFFF), 16.5F);
    // No label means a button with the icon alone, so the size is asked for in the same way as the
    // button is drawn below.
    same_line_at(left + width - styled_button_size(std::nullopt).x);
    const ButtonResponse close =
        styled_button(kSettingsClose, IconKind::Close, std::nullopt, ButtonStyle::Neutral, true);
    if (close.hovered) ImGui::SetTooltip("%s", std::string(kSettingsCloseHover).c_str());
    if (close.clicked) close_with_restore(ctx);
}

void footer_row(SettingsContext& ctx, float width) {
    const float left = ImGui::GetCursorScreenPos().x;
    const bool save = styled_button(kSaveAndClose, IconKind::Check, kSaveAndClose, ButtonStyle::Accent, true).clicked;
    same_line_at(left + width - styled_button_size(kSettingsCancel).x);
    const bool cancel =
        styled_button(kSettingsCancel, IconKind::Close, kSettingsCancel, ButtonStyle::Neutral, true).clicked;
    // Both buttons are drawn before either is acted on, so the row is complete in the frame that
    // closes the dialog.
    if (save) {
        save_and_close(ctx);
    } else if (cancel) {
        close_with_restore(ctx);
    }
}

}  // namespace

void screen_capture_checkbox(bool& prevent) {
    // Only the live value changes; the window's affinity follows when the dialog closes.
    const gui::FontScope size(12.5F);
    ImGui::PushStyleColor(ImGuiCol_Text, kRowColour);
    ImGui::Checkbox(kScreenCaptureCheckbox.data(), &prevent);
    ImGui::PopStyleColor();
    gui::record_last_item(kScreenCaptureCheckbox, gui::ItemKind::Checkbox);
}

// The screen less 48, held between 320 and 424: a screen of 400 gives 352, one of 1280 gives 424,
// and one of 360 gives 320 instead of 312.
float settings_width(float screen_width) { return std::clamp(screen_width - 48.0F, 320.0F, 424.0F); }

// A screen 600 high leaves 445 for the cards. One of 300 would leave 145 and gets the minimum of
// 220.
float settings_scroll_height(float screen_height) { return std::max(screen_height - 155.0F, 220.0F); }

void restore_settings_snapshot(app::App& app, bool portable) {
    // The snapshot is taken out as it is used, so it can be restored only once. Without one, an
    // installed copy reads its settings file again, and a portable copy keeps the live values
    // because it has no other source here.
    std::optional<views::vault::SettingsSnapshot> snapshot = std::exchange(app.settings_snapshot, std::nullopt);
    if (snapshot) {
        app.config = snapshot->config;
    } else if (!portable) {
        app.config = core::load_config();
    }
    // Done on every path, since the restored configuration may differ from the edited one in this
    // setting.
    hardening::set_screen_capture_protection(app.config.prevent_screen_capture);
}

void draw_danger_zone_section(float card_width, views::vault::VaultModal& open_modal, bool read_only, bool busy) {
    TextStyle style;
    style.points = 12.0F;
    style.colour = rgb(0xE2E8F0);
    style.wrap_width = card_width;
    styled_text(kDangerText, style);
    // A busy session disables the button without a note; a read-only one disables it and says why.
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
    ImGui::BeginDisabled(!enabled);
    const bool clicked =
        styled_button(kFactoryResetButton, IconKind::Trash, kFactoryResetButton, ButtonStyle::Danger, true).clicked;
    ImGui::EndDisabled();
    // Only opens the reset dialog. Nothing is deleted from here.
    if (clicked && enabled) open_modal = modal::FactoryReset{};
}

void show_settings_modal(SettingsContext& ctx) {
    // Checked before drawing, so in the frame of the key press the window no longer appears. The
    // false argument ignores key repeat, so a held Escape counts once.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
        close_with_restore(ctx);
        return;
    }
    const ImVec2 screen = ImGui::GetIO().DisplaySize;
    const float width = settings_width(screen.x);
    const float scroll_height = settings_scroll_height(screen.y);
    show_dialog_window(kSettingsScrim, kSettingsWindow, [&] {
        // An item without height that gives the window its width before the rows are laid out.
        ImGui::Dummy(ImVec2(width, 0));
        header_row(ctx, width);
        space(10);
        // Measured outside the scroll area: inside it the width would depend on whether its scroll
        // bar shows, which depends on the height the width gives the wrapped texts.
        const float card = std::max(std::min(ImGui::GetContentRegionAvail().x - 4, width), 260.0F) - 22;
        scroll_area(width, scroll_height, [&] {
            timers_card(ctx, card);
            space(kCardGap);
            security_card(ctx, card);
            // Left out in portable mode and when there is no session, which drive_card relies on.
            if (!ctx.portable && ctx.session != nullptr) drive_card(ctx, card);
            danger_card(ctx, card);
        });
        space(10);
        separator_line(width, 6);
        space(6);
        footer_row(ctx, width);
    });
}

}  // namespace tarnwick::components::dialogs
