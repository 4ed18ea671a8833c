/*
 * Draws the password generator dialog and reports one GeneratorAnswer per frame.
 * draw_password_generator is the entry: it makes a password when none is held, reads Escape and
 * Enter, and draws the header, the three cards and the footer. The widgets write the length and
 * the character set flags straight into the PasswordGeneratorState, and a change made there calls
 * regenerate_password, which replaces the held password. The answer then goes to
 * apply_generator_answer, which hands the password to the form on Use and closes the state.
 */
#include "views/vault/password_generator.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <string>

#include "entropy.h"
#include "generator.h"
#include "gui/keyboard.h"
#include "gui/kit.h"
#include "gui/registry.h"
#include "gui/repaint.h"
#include "gui/text.h"
#include "gui/theme.h"
#include "views/vault/entry_form.h"

namespace tarnwick::views::vault {

using gui::ButtonResponse;
using gui::ButtonStyle;
using gui::colorize_password;
using gui::icon;
using gui::IconKind;
using gui::PasswordLayout;
using gui::premultiplied;
using gui::rgb;
using gui::same_line_at;
using gui::selectable_chip;
using gui::separator_line;
using gui::show_card;
using gui::show_colorized_password;
using gui::show_dialog_window;
using gui::space;
using gui::styled_button;
using gui::styled_button_size;
using gui::styled_text;
using gui::text_width;

namespace {

using state::PasswordGeneratorState;

// Equals a card's outer width, 348 + 2 * 10, so the header and footer buttons end flush with the
// cards. Change it together with kBodyWidth.
constexpr float kContentWidth = 368.0F;
constexpr float kBodyWidth = 348.0F;  // a card's body; the card frame adds 10 on each side
constexpr float kChipGap = 6.0F;
// Four chips and three gaps fill a card's body: (348 - 18) / 4 = 82.5. The length presets and the
// character sets both rely on there being four.
constexpr float kChipWidth = (kBodyWidth - 3 * kChipGap) / 4;
constexpr float kValueFieldWidth = 56.0F;

// Key repeat is off, so a key held down counts only in the frame in which it goes down.
bool key_pressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }

// Refers to the last item drawn, so it has to follow its button or chip directly.
void hover_text(std::string_view text) {
    if (!ImGui::IsItemHovered()) return;
    ImGui::BeginTooltip();
    gui::text(text);
    ImGui::EndTooltip();
}

// Puts the next item so that it ends at `right`.
void at_right(float right, float width, float top) { same_line_at(right - width, top); }

GeneratorAnswer header_row(float left) {
    GeneratorAnswer result = GeneratorAnswer::Open;
    const float top = ImGui::GetCursorScreenPos().y;
    ImGui::SetCursorScreenPos(ImVec2(left, top + 4));
    icon(IconKind::Key, 16, rgb(0x38BDF8));
    ImGui::SameLine();
    styled_text(kGeneratorTitle, {16.5F, rgb(0xFFFFFF)});
    at_right(left + kContentWidth, styled_button_size(std::nullopt).x, top);
    if (styled_button(kGeneratorClose, IconKind::Close, std::nullopt, ButtonStyle::Neutral, true).clicked)
        result = GeneratorAnswer::Close;
    hover_text(kCloseHint);
    return result;
}

void strength_bar(const views::vault::StrengthLevel& level) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    painter.AddRectFilled(at, ImVec2(at.x + kBodyWidth, at.y + 5), premultiplied(75, 75, 75, 18), 2.5F);
    // At least 6 points are filled, so that a very low level still shows: a fraction of 0.5 fills
    // 174, while 0.01 would give 3.48 and is raised to 6.
    const float filled = std::max(kBodyWidth * level.fraction, 6.0F);
    painter.AddRectFilled(at, ImVec2(at.x + filled, at.y + 5), level.colour, 2.5F);
    // Painting on the draw list does not move the cursor. The Dummy reserves the bar's space and
    // is also the item that gets recorded.
    ImGui::Dummy(ImVec2(kBodyWidth, 5));
    gui::record_last_item("gen_strength_bar", gui::ItemKind::ProgressBar);
}

void password_row(PasswordGeneratorState& state, float left) {
    // The 74 points taken off leave room for the button at the right: the frame is 348 - 74 = 274
    // wide, and the text area inside it 274 - 16 = 258.
    const float frame_width = std::max(kBodyWidth - 74, 120.0F);
    const float row_top = ImGui::GetCursorScreenPos().y;
    const ImVec2 frame_min(left, row_top);
    constexpr float kTextPoints = 15.0F;
    constexpr float kScrollbar = 8.0F;
    const PasswordLayout layout = colorize_password(state.generated.view());
    const float scroll_width = std::max(frame_width - 16, 80.0F);
    const bool overflows = text_width(state.generated.view(), kTextPoints) > scroll_width;
    // A password too wide for the area gets room for the scrollbar below the text: 15 + 8 = 23
    // high, against 15 without. With the padding of 12 the frame is 35 or 27 high.
    const float inner_height = kTextPoints + (overflows ? kScrollbar : 0.0F);
    const ImVec2 frame_max(left + frame_width, row_top + inner_height + 12);
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    painter.AddRectFilled(frame_min, frame_max, rgb(0x04070C), 5.0F);
    painter.AddRect(frame_min, frame_max, premultiplied(83, 83, 83, 22), 5.0F, ImDrawFlags_None, 1.0F);

    ImGui::SetCursorScreenPos(ImVec2(left + 8, row_top + 6));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, kScrollbar);
    if (ImGui::BeginChild("gen_password_scroll", ImVec2(scroll_width, inner_height), false,
                          ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoBackground)) {
        show_colorized_password(state.generated.view(), layout, kGeneratedText);
    }
    // ImGui requires EndChild whatever BeginChild returned, so it stands outside the condition.
    ImGui::EndChild();
    ImGui::PopStyleVar(2);

    // Centres the button, taken as 24 high, on the frame: 1.5 points below the row's top for a
    // frame of 27, 5.5 for one of 35.
    const float button_top = row_top + (frame_max.y - row_top - 24) * 0.5F;
    at_right(left + kBodyWidth, styled_button_size(kNewPassword).x, button_top);
    if (styled_button(kNewPassword, IconKind::Refresh, kNewPassword, ButtonStyle::Neutral, true).clicked) {
        // Runs after the text is drawn, because `layout` was computed from the old password and
        // must not be used with the new one.
        regenerate_password(state);
    }
    hover_text(kNewPasswordHint);
    // The row ends at the lower of the frame and the button. The empty Dummy makes ImGui count the
    // moved cursor in the content's size.
    ImGui::SetCursorScreenPos(ImVec2(left, std::max(frame_max.y, button_top + 24)));
    ImGui::Dummy(ImVec2(0, 0));
}

void generated_card(PasswordGeneratorState& state) {
    const float left = ImGui::GetCursorScreenPos().x;
    // Rated once, before password_row can replace the password, so the label, the text and the bar
    // of one frame all describe the same password.
    const views::vault::StrengthLevel& level =
        views::vault::strength_level(entropy::passphrase_strength(state.generated.view()));
    const float top = ImGui::GetCursorScreenPos().y;
    gui::caption("GENERATED PASSWORD");
    at_right(left + kBodyWidth, text_width(level.label, gui::theme::kCaptionPoints), top);
    styled_text(level.label, {gui::theme::kCaptionPoints, level.colour});
    ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
    space(6);
    password_row(state, left);
    space(7);
    strength_bar(level);
}

void length_badge(std::uint32_t length, float right, float top) {
    const std::string text = std::to_string(length) + " chars";
    constexpr float kPoints = 11.5F;
    // 7 points of padding on each side of the text and 2 above and below; the text offset further
    // down uses the same numbers.
    const float w = text_width(text, kPoints) + 14;
    const float h = kPoints + 4;
    at_right(right, w, top);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    painter.AddRectFilled(at, ImVec2(at.x + w, at.y + h), premultiplied(3, 55, 69, 55), 4.0F);
    painter.AddRect(at, ImVec2(at.x + w, at.y + h), premultiplied(31, 118, 156, 90), 4.0F, ImDrawFlags_None, 1.0F);
    ImGui::SetCursorScreenPos(ImVec2(at.x + 7, at.y + 2));
    styled_text(text, {kPoints, rgb(0xBAE0FD)});
}

// The rail and its value field share the card's width; both clamp whatever is dragged or typed.
bool length_controls(PasswordGeneratorState& state) {
    // A stored length outside the range is brought in before `before` is taken, so that correction
    // alone is not reported as a change.
    int length = static_cast<int>(std::clamp(state.length, kMinLength, kMaxLength));
    const int before = length;
    ImGui::PushStyleColor(ImGuiCol_FrameBg, premultiplied(93, 93, 93, 28));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, rgb(0x38BDF8));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, rgb(0x7DD3FC));
    ImGui::PushStyleColor(ImGuiCol_SliderGrab, rgb(0xE0F2FE));
    ImGui::PushStyleColor(ImGuiCol_SliderGrabActive, rgb(0xFFFFFF));
    // 284 for the rail, 8 for the gap and 56 for the value field make up the 348 of the card's
    // body.
    ImGui::SetNextItemWidth(kBodyWidth - kValueFieldWidth - 8);
    // Both widgets edit the same local, so the value field shows the rail's new value in the same
    // frame. The rail has an empty format and takes no typing; numbers are typed in the value
    // field. data() is read as a C string, so the label constants must end in a null character.
    ImGui::SliderInt(kLengthSlider.data(), &length, static_cast<int>(kMinLength), static_cast<int>(kMaxLength), "",
                     ImGuiSliderFlags_AlwaysClamp | ImGuiSliderFlags_NoInput);
    gui::record_last_item(kLengthSlider, gui::ItemKind::Other);
    ImGui::PopStyleColor(5);
    ImGui::SameLine(0, 8);
    ImGui::SetNextItemWidth(kValueFieldWidth);
    // At a speed of 0.25, four points of dragging change the length by one.
    ImGui::DragInt(kLengthValue.data(), &length, 0.25F, static_cast<int>(kMinLength), static_cast<int>(kMaxLength),
                   "%d", ImGuiSliderFlags_AlwaysClamp);
    gui::record_last_item(kLengthValue, gui::ItemKind::TextField);
    state.length =
        static_cast<std::uint32_t>(std::clamp(length, static_cast<int>(kMinLength), static_cast<int>(kMaxLength)));
    // False in an idle frame; otherwise length_card would replace the password every time it is
    // drawn.
    return length != before;
}

void length_card(PasswordGeneratorState& state) {
    const float left = ImGui::GetCursorScreenPos().x;
    const float top = ImGui::GetCursorScreenPos().y;
    gui::caption("LENGTH");
    // Drawn before the controls, so a length changed in this frame reaches the badge in the next
    // one.
    length_badge(state.length, left + kBodyWidth, top);
    ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
    space(5);
    if (length_controls(state)) regenerate_password(state);
    space(6);
    // Presets have to lie between kMinLength and kMaxLength: regenerate_password clamps only its
    // own copy, so a preset outside would leave state.length different from the password's size.
    constexpr std::array<std::uint32_t, 4> kPresets = {12, 16, 24, 32};
    for (std::size_t i = 0; i < kPresets.size(); ++i) {
        if (i > 0) ImGui::SameLine(0, kChipGap);
        const std::string label = std::to_string(kPresets[i]);
        if (selectable_chip(label, state.length == kPresets[i], 11.5F, kChipWidth, 22, gui::FontStyle::Monospace)
                .clicked) {
            // A click on the chip already selected still makes a new password.
            state.length = kPresets[i];
            regenerate_password(state);
        }
    }
}

void character_sets_card(PasswordGeneratorState& state) {
    gui::caption("CHARACTER SETS");
    space(6);
    struct Set {
        std::string_view label;
        bool PasswordGeneratorState::*flag;
    };
    // The digits label is split into two literals because a 9 straight after \x93 would be read as
    // part of the hex escape.
    static constexpr std::array<Set, 4> kSets = {{
        {"A\xE2\x80\x93Z", &PasswordGeneratorState::upper},
        {"a\xE2\x80\x93z", &PasswordGeneratorState::lower},
        {"0\xE2\x80\x93"
         "9",
         &PasswordGeneratorState::digits},
        {"!@#$", &PasswordGeneratorState::symbols},
    }};
    const auto count_on = [&state] {
        int n = 0;
        for (const Set& s : kSets) n += state.*s.flag ? 1 : 0;
        return n;
    };
    // Taken before any chip is handled, so a click in this frame does not change which chips offer
    // the hint.
    const int on_at_start = count_on();
    for (std::size_t i = 0; i < kSets.size(); ++i) {
        if (i > 0) ImGui::SameLine(0, kChipGap);
        bool& flag = state.*kSets[i].flag;
        const ButtonResponse chip = selectable_chip(kSets[i].label, flag, 12.0F, kChipWidth, 26);
        if (flag && on_at_start < 2) hover_text(kKeepOneSet);
        if (!chip.clicked) continue;
        // Counted afresh at the click. With only the digits on, clicking them finds a count of 1
        // and leaves flag and password alone; with two sets on, one may go. The generator is
        // therefore not called from here with every set off.
        if (flag && count_on() < 2) continue;  // the last set stays on
        flag = !flag;
        regenerate_password(state);
    }
}

GeneratorAnswer footer_row(float left) {
    GeneratorAnswer result = GeneratorAnswer::Open;
    const float top = ImGui::GetCursorScreenPos().y;
    ImGui::SetCursorScreenPos(ImVec2(left, top));
    if (styled_button(kUsePassword, IconKind::Check, kUsePassword, ButtonStyle::Accent, true).clicked)
        result = GeneratorAnswer::Use;
    // Cancel ends at the same right edge as the header's close button, and both answer Close.
    at_right(left + kContentWidth, styled_button_size(kGeneratorCancel).x, top);
    if (styled_button(kGeneratorCancelId, IconKind::Close, kGeneratorCancel, ButtonStyle::Neutral, true).clicked) {
        result = GeneratorAnswer::Close;
    }
    return result;
}

GeneratorAnswer draw_generator_window(PasswordGeneratorState& state) {
    GeneratorAnswer result = GeneratorAnswer::Open;
    show_dialog_window(kGeneratorScrim, kGeneratorWindow, [&] {
        const float left = ImGui::GetCursorScreenPos().x;
        result = header_row(left);
        ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
        space(10);
        show_card(kBodyWidth, [&] { generated_card(state); });
        space(8);
        show_card(kBodyWidth, [&] { length_card(state); });
        space(8);
        show_card(kBodyWidth, [&] { character_sets_card(state); });
        space(10);
        separator_line(kContentWidth, 6);
        space(6);
        const GeneratorAnswer footer = footer_row(left);
        // The footer overrides the header only when it has an answer; a plain assignment would
        // lose a click on the header's close button.
        if (footer != GeneratorAnswer::Open) result = footer;
    });
    return result;
}

}  // namespace

void regenerate_password(PasswordGeneratorState& state) {
    // Only the local copy is clamped; state.length stays as the caller set it.
    const std::uint32_t length = std::clamp(state.length, kMinLength, kMaxLength);
    const SecretString fresh = generator::generate_password(length, state.upper, state.lower, state.digits,
                                                            state.symbols);  // wiped when it goes
    state.generated.clear();
    // Room for the whole password is reserved before the copy, and never less than kSecretReserve,
    // so the assign does not have to grow the buffer.
    state.generated.reserve(std::max<std::size_t>(fresh.size(), state::kSecretReserve));
    state.generated.assign(fresh.data(), fresh.size());
}

GeneratorAnswer draw_password_generator(PasswordGeneratorState& state) {
    // An empty password means that none has been made yet, so the first frame already has one to
    // show and to answer with.
    if (state.generated.empty()) regenerate_password(state);
    // Tested before Enter, so Escape wins when both go down in one frame. The window is not drawn
    // in that frame.
    if (key_pressed(ImGuiKey_Escape)) return GeneratorAnswer::Close;
    if (key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter)) {
        // The dialog is drawn once more before answering, so that a length typed into the value
        // field (even in this very frame) reaches `length` and the password is made at it; an
        // answer without that frame would hand over the password of the old length. The Enter is
        // the dialog's: a focused button must not regenerate the password it answers with.
        gui::keep_enter_from_widgets();
        (void)draw_generator_window(state);
        // Typing 24 over 16 and pressing Enter normally makes the new password inside the drawing,
        // and the sizes then agree. A password still at another size is replaced here; one that
        // fits is kept, so the user gets the one on show. The comparison relies on one byte per
        // character.
        if (state.generated.size() != std::clamp(state.length, kMinLength, kMaxLength)) regenerate_password(state);
        return GeneratorAnswer::Use;
    }
    return draw_generator_window(state);
}

void apply_generator_answer(GeneratorAnswer answer, PasswordGeneratorState& state, state::EntryFormBuffers* form) {
    if (answer == GeneratorAnswer::Open) return;
    // The password is handed over before close() acts on the state that holds it. Without a form,
    // Use only closes the dialog.
    if (answer == GeneratorAnswer::Use && form != nullptr) form->use_generated_password(state.generated);
    state.close();
    gui::request_repaint();
}

}  // namespace tarnwick::views::vault
