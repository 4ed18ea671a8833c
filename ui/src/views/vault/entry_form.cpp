/*
 * Draws the form that creates or edits a password entry, along with its folder chip, strength bar
 * and modification line. draw_entry_form handles Escape, then form_body lays out the cards from
 * top to bottom and returns Submit, Cancel or Nothing; the typed values stay in the caller's
 * buffers. A FocusChain made anew in each frame hands the keyboard from a field left with Enter to
 * the one below. The caller's focus_frames counter also marks the opening of the form, when the
 * stored sizes of the URL and notes are noted for their limits.
 */
#include "views/vault/entry_form.h"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstring>
#include <ctime>

#include "entropy.h"
#include "gui/charmap.h"
#include "gui/kit.h"
#include "gui/local_time.h"
#include "gui/registry.h"
#include "gui/repaint.h"
#include "gui/text.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "views/vault/modal.h"
#include "views/vault/password_generator.h"

namespace tarnwick::views::vault {
namespace {

// The form's view and state together, for the pieces that draw it.
struct EntryFormInputs {
    FormMode mode = FormMode::Create;
    std::string_view folder_path;
    std::uint64_t last_modified = 0;
    // The buffers, the focus counter and the generator are references to the caller's state, so
    // edits made while drawing land there directly and outlast this per-frame struct.
    EntryFormBuffers& buffers;
    float width = 280;
    std::uint8_t& focus_frames;
    PasswordGeneratorState& generator;
};

using gui::ButtonStyle;
using gui::IconKind;
using gui::rgb;

// The same label as kNameFieldLabel in dialogs.h, which lists it among the ids whose editing state
// is forgotten at a change of dialog; a rename here would part the two.
constexpr std::string_view kTitleField = "##dialog_focus_input";
constexpr std::string_view kUserField = "##ef_user";
constexpr std::string_view kPasswordField = "##ef_pass";
constexpr std::string_view kConfirmField = "##ef_pass_confirm";
constexpr std::string_view kUrlField = "##ef_url";
constexpr std::string_view kNotesField = "##ef_notes";

const ImU32 kHeaderIconColour = rgb(0x38BDF8);

struct ModeLook {
    IconKind icon;
    std::string_view title;
    std::string_view submit;
};
ModeLook look_of(FormMode mode) {
    if (mode == FormMode::Create) return {IconKind::Plus, "New Password", "Add Password"};
    return {IconKind::Edit, "Edit Password", "Save Changes"};
}

// Reads the flag that an enclosing BeginDisabled sets, so a caller that disables the whole form
// also stops its Escape key and its grab for the focus.
bool panel_enabled() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0; }

// The next single-line field receives the focus when the previous one gave it up with Enter.
struct FocusChain {
    // -1 matches no field, so the focus stays put until some field reports Enter.
    int next = -1;
    // Must come directly before its field, because SetKeyboardFocusHere aims at the next widget
    // submitted.
    void before(int index) {
        if (next == index) ImGui::SetKeyboardFocusHere();
    }
    // Enter in the title (0) sets next to 1, and before(1) further down the same frame focuses the
    // username. This works only while fields are drawn in ascending index order.
    void after(int index, const gui::FieldResult& field) {
        if (field.entered) next = index + 1;
    }
};

// The most bytes a field may hold: its limit, or what it held when the form opened when that was
// more. A stored URL or note longer than the limit (from an import or another device) is kept
// whole instead of being cut just by opening the form; it only cannot grow.
std::size_t allowance(std::string_view key, const SecretString& value, std::size_t limit, bool form_opening) {
    // The opening size is kept in the window's state storage, under a key of its own, as nothing
    // else here lasts between frames. With a limit of 100, a value that opened at 150 bytes may
    // hold 150, and one that opened at 30 may hold 100.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID id = ImGui::GetID(key.data(), key.data() + key.size());
    // The storage holds ints, so a larger size is capped before the cast instead of turning
    // negative.
    if (form_opening) storage->SetInt(id, static_cast<int>(std::min<std::size_t>(value.size(), INT32_MAX)));
    return std::max(limit, static_cast<std::size_t>(std::max(0, storage->GetInt(id, 0))));
}

// The length rule, after the field was drawn: cut at a character boundary at or below `limit`,
// the cut-off bytes wiped, the capacity kept.
void enforce_limit(std::string_view field_label, SecretString& value, std::size_t limit) {
    if (value.size() <= limit) return;
    const std::size_t cut = utf8_cut_point(value.view(), limit);
    value.resize(cut);  // wipes what it drops
    // ImGui edits an active field in a buffer of its own, which could otherwise bring the dropped
    // text back. The id is built from the label, so this call belongs in the same id scope as the
    // field.
    gui::cut_active_copy(ImGui::GetID(field_label.data(), field_label.data() + field_label.size()), value.view());
}

ImVec2 form_origin(float d) {
    const float avail = ImGui::GetContentRegionAvail().x;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Centres a form narrower than the space: 280 in 400 starts 60 to the right. A wider form
    // starts at the cursor, never left of it.
    return ImVec2(at.x + std::max(0.0F, (avail - d) * 0.5F), at.y);
}

void header_row(const EntryFormInputs& in, float left, float d) {
    const ModeLook look = look_of(in.mode);
    ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
    gui::icon(look.icon, 16, kHeaderIconColour);
    ImGui::SameLine();
    gui::styled_text(look.title, {16.5F, rgb(0xFFFFFF)});
    // The right edge of the title just drawn, so this must be read before another item is
    // submitted. With d at 280 and a title ending 130 from the left, 280 - 130 - 8 leaves 142 for
    // the chip.
    const float title_right = ImGui::GetItemRectMax().x;
    // Less than 40 points beside the title: the chip goes below it, as wide as the form allows.
    const float room = left + d - title_right - 8;
    const float chip_max = room >= 40 ? room : d;
    const float chip = folder_path_chip_width(in.folder_path, chip_max);
    gui::same_line_at_or_below(left + d - chip);
    folder_path_chip(in.folder_path, chip_max);
}

// Opens the generator over the form; the password it proposes first is made before it shows.
void form_generate_button(PasswordGeneratorState& generator) {
    if (!gui::styled_button("Generate", IconKind::Key, "Generate", ButtonStyle::Neutral, false).clicked) return;
    // Only an empty proposal is filled, so opening the generator again keeps a password it still
    // holds.
    if (generator.generated.empty()) views::vault::regenerate_password(generator);
    generator.open = true;
    gui::request_repaint();
}

void form_peek_toggle(bool& show_password) {
    const bool shown = show_password;
    // ImGui builds an id only from the part after "###", so the button keeps its identity while
    // its label changes between "Hide" and "Peek".
    const auto response =
        shown ? gui::styled_button("Hide###ef_peek", IconKind::Eye, "Hide", ButtonStyle::Warning, false)
              : gui::styled_button("Peek###ef_peek", IconKind::EyeCrossed, "Peek", ButtonStyle::Neutral, false);
    if (response.clicked) show_password = !show_password;
}

bool entry_form_submit_button(FormMode mode, bool valid) {
    ImGui::BeginDisabled(!valid);
    const std::string_view label = look_of(mode).submit;
    const bool clicked = gui::styled_button(label, IconKind::Check, label, ButtonStyle::Accent, true).clicked;
    ImGui::EndDisabled();
    // The click is tested against valid again, so an incomplete form cannot submit whatever the
    // disabled button reports.
    return clicked && valid;
}

bool entry_form_cancel_button() {
    return gui::styled_button("Cancel", IconKind::Close, "Cancel", ButtonStyle::Neutral, true).clicked;
}

void password_card(const EntryFormInputs& in, float c, FocusChain& chain, float card_right) {
    EntryFormBuffers& b = in.buffers;
    gui::caption("PASSWORD");
    gui::same_line_at_or_below(card_right - gui::styled_button_size("Generate").x);
    form_generate_button(in.generator);
    gui::space(4);
    chain.before(2);
    // Measured for the label now shown, as the two differ in width. With c at 260, a toggle of 60
    // and spacing of 8, the field gets min(186, 192) = 186; with c at 120 it gets min(80, 52) =
    // 52.
    const float toggle = gui::styled_button_size(b.show_password ? "Hide" : "Peek").x;
    // Narrower than 80 only where the card would otherwise push the toggle out of it.
    const float field = std::min(std::max(c - 74, 80.0F), c - toggle - ImGui::GetStyle().ItemSpacing.x);
    const auto pass = gui::secret_field(kPasswordField, b.password, b.show_password,
                                        {field, {}, ImGuiInputTextFlags_EnterReturnsTrue});
    chain.after(2, pass);
    gui::same_line_at(card_right - toggle);
    form_peek_toggle(b.show_password);
    if (!b.password.empty()) {
        gui::space(6);
        const StrengthLevel& level = strength_level(entropy::passphrase_strength(b.password.view()));
        ImGui::PushStyleColor(ImGuiCol_Text, rgb(0x000000));
        gui::progress_bar(level.fraction, ImVec2(c, 0), level.label, ImGui::ColorConvertU32ToFloat4(level.colour));
        ImGui::PopStyleColor();
    }
    gui::space(8);
    gui::caption("CONFIRM PASSWORD");
    // An empty confirmation shows no warning, so the message does not appear before the user
    // reaches the field; entry_form_valid still refuses the submit.
    if (!b.confirm.empty() && b.confirm.view() != b.password.view()) {
        gui::same_line_or_wrap(gui::text_width("Does not match", gui::theme::kCaptionPoints), card_right - c,
                               card_right, 6);
        gui::styled_text("Does not match", {gui::theme::kCaptionPoints, rgb(0xFB7185)});
    }
    gui::space(4);
    chain.before(3);
    chain.after(
        3, gui::secret_field(kConfirmField, b.confirm, b.show_password, {c, {}, ImGuiInputTextFlags_EnterReturnsTrue}));
}

FormResult form_body(const EntryFormInputs& in, float d) {
    EntryFormBuffers& b = in.buffers;
    // Leaves 10 points on each side of a card's content: a form of 280 has 260 inside, starting at
    // left + 10.
    const float c = d - 20;
    const bool enabled = panel_enabled();
    // Read before the title card raises the counter, since focus_frames is a reference and would
    // already be 1 at the allowance calls below. While the panel is disabled the counter stands
    // still, so the form goes on counting as opening.
    const bool opening = in.focus_frames == 0;
    const ImVec2 origin = form_origin(d);
    const float left = origin.x;
    const float card_left = left + 10;
    const float card_right = card_left + c;
    FocusChain chain;
    // Popped after the last card; a return added between the two would leave ImGui's style stack
    // unbalanced.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 5));

    header_row(in, left, d);
    gui::space(10);
    const auto card = [&](auto&& body) {
        // ImGui puts the cursor back at the window's own left margin after each item, so every
        // card must be moved to the centred edge again.
        ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
        gui::show_card(c, body);
    };
    card([&] {
        gui::caption("TITLE");
        gui::space(4);
        // Focus is requested over several frames, and a disabled panel neither asks for it nor
        // uses up the count.
        if (enabled && in.focus_frames < kFocusFrames) {
            ImGui::SetKeyboardFocusHere();
            ++in.focus_frames;
            // The loop draws on input only: the focus frames must not wait for the user's next
            // key, or a click into another field would lose to them.
            gui::request_repaint();
        }
        chain.after(0, gui::text_field(kTitleField, b.title, {c, {}, ImGuiInputTextFlags_EnterReturnsTrue}));
    });
    gui::space(8);
    card([&] {
        gui::caption("USERNAME");
        gui::space(4);
        chain.before(1);
        chain.after(1, gui::text_field(kUserField, b.username, {c, {}, ImGuiInputTextFlags_EnterReturnsTrue}));
    });
    gui::space(8);
    card([&] { password_card(in, c, chain, card_right); });
    gui::space(8);
    // Taken before the field is drawn, so on the opening frame it notes the stored size and not
    // one already changed by typing.
    const std::size_t url_limit = allowance("ef_url#allowance", b.url, kUrlLimit, opening);
    card([&] {
        gui::caption("WEBSITE");
        gui::space(4);
        chain.before(4);
        chain.after(4, gui::text_field(kUrlField, b.url, {c, {}, ImGuiInputTextFlags_EnterReturnsTrue}));
        enforce_limit(kUrlField, b.url, url_limit);
    });
    gui::space(8);
    const std::size_t notes_limit = allowance("ef_notes#allowance", b.notes, kNotesLimit, opening);
    card([&] {
        gui::caption("NOTES");
        gui::space(4);
        // The chain ends here: the notes can receive the focus, but with no matching after call
        // Enter stays with the multiline field, where it starts a new line.
        chain.before(5);
        // Three lines of text plus the 5 points of frame padding above and below that were pushed
        // earlier: a line height of 16 gives 58.
        const float rows = ImGui::GetTextLineHeight() * 3 + 10;
        (void)gui::multiline_field(kNotesField, b.notes, ImVec2(c, rows));
        enforce_limit(kNotesField, b.notes, notes_limit);
    });
    ImGui::PopStyleVar();

    // Zero stands for no known time, and a new entry has none to show.
    if (in.mode == FormMode::Edit && in.last_modified != 0) {
        gui::space(8);
        ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
        draw_last_modified(in.last_modified, d);
    }
    gui::space(6);
    ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
    gui::separator_line(d, 6);
    gui::space(6);
    ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
    FormResult result = FormResult::Nothing;
    // Validity is worked out after the fields were drawn, so the button judges the text as edited
    // in this frame.
    if (entry_form_submit_button(in.mode, entry_form_valid(b))) result = FormResult::Submit;
    gui::same_line_at_or_below(left + d - gui::styled_button_size("Cancel").x);
    // Tested last, so Cancel would win if both buttons reported a click.
    if (entry_form_cancel_button()) result = FormResult::Cancel;
    return result;
}

}  // namespace

const StrengthLevel& strength_level(std::uint8_t score) {
    static const std::array<StrengthLevel, 5> kLevels = {{
        {"Very Weak", 0.15F, rgb(0xF87171)},
        {"Weak", 0.35F, rgb(0xFB923C)},
        {"Fair", 0.55F, rgb(0xFACC15)},
        {"Good", 0.78F, rgb(0x86EFAC)},
        {"Excellent", 1.0F, rgb(0x34D399)},
    }};
    // Scores above 4 take the last row, which keeps the index inside the table. The table is
    // static, so the returned reference stays valid after the call.
    return kLevels[std::min<std::size_t>(score, 4)];
}

bool entry_form_valid(const EntryFormBuffers& b) {
    // Username, website and notes may be empty. A title of spaces alone passes, as nothing is
    // trimmed.
    return !b.title.empty() && !b.password.empty() && b.password.view() == b.confirm.view();
}

std::size_t utf8_cut_point(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    // The early return guarantees text[limit] exists. For the bytes 61 C3 A9 and a limit of 2,
    // text[2] is a continuation byte, so the cut moves to 1 and the two-byte character is dropped
    // whole.
    std::size_t cut = limit;
    // Back over continuation bytes (10xxxxxx) to the lead byte of the character holding `limit`.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

FormResult draw_entry_form(const EntryFormView& view, EntryFormState st) {
    // Key repeat is off, so holding Escape cancels once. The form returns before drawing anything
    // in that frame, and a disabled panel leaves the key to whatever lies over it.
    if (panel_enabled() && ImGui::IsKeyPressedMap(ImGuiKey_Escape, false)) return FormResult::Cancel;
    const EntryFormInputs in{view.mode,  view.folder_path, view.last_modified, st.buffers,
                             view.width, st.focus_frames,  st.generator};
    // As wide as the panel gives it, like the details (views/vault/inspector.h).
    return form_body(in, std::max(view.width, 40.0F));
}

namespace {
constexpr float kChipPoints = 11.0F;
constexpr float kChipMarginX = 6.0F;
}  // namespace

float folder_path_chip_width(std::string_view path, float max_width) {
    // A path 100 wide asks for 112 with its margins, and a maximum of 80 cuts that to 80. The
    // floor of two margins keeps the room for text from going negative.
    return std::min(gui::text_width(path, kChipPoints) + 2 * kChipMarginX, std::max(max_width, 2 * kChipMarginX));
}

std::string folder_path_chip_text(std::string_view path, float chip_width) {
    const float room = chip_width - 2 * kChipMarginX;
    // Measured as the chip was sized, so a path the width was made for is never cut by rounding.
    if (gui::text_width(path, kChipPoints) <= room + 0.5F) return std::string(path);
    // A font without U+2026 would draw its fallback glyph, so three dots stand in.
    const std::string_view ellipsis = ImGui::GetFont()->FindGlyphNoFallback(0x2026) != nullptr ? "\u2026" : "...";
    std::size_t fits = 0;
    // Each prefix is measured together with the ellipsis, and i moves by whole code points, so a
    // character is never split. If not even the first one fits, the result is the ellipsis alone.
    for (std::size_t i = 0; i < path.size();) {
        (void)gui::next_code_point(path, i);
        if (gui::text_width(std::string(path.substr(0, i)) + std::string(ellipsis), kChipPoints) > room) break;
        fits = i;
    }
    // Spaces left at the cut are dropped, so "Work / Mail" cut after "Work " reads "Work" followed
    // directly by the ellipsis.
    std::string_view kept = path.substr(0, fits);
    while (!kept.empty() && kept.back() == ' ') kept.remove_suffix(1);
    return std::string(kept) + std::string(ellipsis);
}

void folder_path_chip(std::string_view path, float max_width) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return;
    // Sets the font size that GetFontSize returns below, for both the chip's height and its text.
    const gui::FontScope scope(kChipPoints);
    const float width = folder_path_chip_width(path, max_width);
    const ImVec2 size(width, ImGui::GetFontSize() + 4);
    const ImVec2 at = window->DC.CursorPos;
    const ImRect bb(at, ImVec2(at.x + size.x, at.y + size.y));
    // Space is reserved and the item recorded before the visibility test, so a chip scrolled out
    // of view still keeps its place in the layout.
    ImGui::ItemSize(size);
    const bool visible = ImGui::ItemAdd(bb, 0);
    // Folder names are vault content: recorded by what the item is, not by its text.
    gui::record_last_item("folder_path_chip", gui::ItemKind::Text);
    if (!visible) return;
    ImDrawList& painter = *window->DrawList;
    painter.AddRectFilled(bb.Min, bb.Max, gui::premultiplied(3, 55, 69, 55), 4.0F);
    painter.AddRect(bb.Min, bb.Max, gui::premultiplied(31, 118, 156, 90), 4.0F, ImDrawFlags_None, 1.0F);
    const gui::DisplayText shown(folder_path_chip_text(path, width));
    // Clips the text to the margins, for a chip too narrow even for the ellipsis.
    const ImVec4 clip(bb.Min.x + kChipMarginX, bb.Min.y, bb.Max.x - kChipMarginX, bb.Max.y);
    painter.AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(bb.Min.x + kChipMarginX, bb.Min.y + 2),
                    rgb(0xBAE6FD), shown.c_str(), shown.end(), 0.0F, &clip);
}

std::string last_modified_text(std::uint64_t unix_seconds) {
    std::string text = "Last Modified: ";
    std::tm local{};
    std::array<char, 32> formatted{};
    // A value above INT64_MAX would turn negative in a signed time_t, so it is printed as the raw
    // number instead.
    const bool representable = unix_seconds <= static_cast<std::uint64_t>(INT64_MAX);
    const auto t = static_cast<std::time_t>(representable ? unix_seconds : 0);
    // The raw number is also the fallback when the conversion to local time fails or strftime
    // returns 0 because the text does not fit. A four-digit year needs 19 characters and the
    // terminator, well within 32.
    if (representable && gui::local_time(t, local) &&
        std::strftime(formatted.data(), formatted.size(), "%Y-%m-%d %H:%M:%S", &local) != 0) {
        text += formatted.data();
    } else {
        text += std::to_string(unix_seconds);
    }
    return text;
}

void draw_last_modified(std::uint64_t unix_seconds, float width) {
    gui::styled_text(last_modified_text(unix_seconds), {11.5F, rgb(0x94A3B8), width});
}

}  // namespace tarnwick::views::vault
