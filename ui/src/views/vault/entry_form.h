// The entry form: the inspector's editor for a new or an existing entry over the session's six
// form buffers, with the strength table the generator shares and the folder-path chip and
// last-modified line the entry details share. It only edits the buffers and reports what the
// user pressed; the inspector applies a submit to the vault.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "secret.h"
#include "views/vault/state_names.h"

namespace tarnwick::views::vault {

// The strength of a password by its score (0 to 4; anything above 3 reads as 4).
struct StrengthLevel {
    std::string_view label;
    float fraction;
    ImU32 colour;
};
const StrengthLevel& strength_level(std::uint8_t score);

enum class FormMode { Create, Edit };

// What the form reports for a frame.
enum class FormResult : int { Nothing = 0, Submit = 1, Cancel = 2 };

// What the frame knows of the entry being edited.
struct EntryFormView {
    FormMode mode = FormMode::Create;
    std::string_view folder_path;     // shown in the header chip
    std::uint64_t last_modified = 0;  // edit mode: the entry's; 0 shows no line
    float width = 280;                // the inspector's content width W
};

// What the form edits: the session's form buffers, the App's dialog focus counter, and the
// generator, which its Generate button opens.
struct EntryFormState {
    EntryFormBuffers& buffers;
    std::uint8_t& focus_frames;
    PasswordGeneratorState& generator;
};

// Escape (while the panel is enabled) cancels without drawing; otherwise the form is drawn at
// `width`, centred, its rows wrapping where the panel is too narrow for them side by side. The panel counts as disabled
// inside an ImGui::BeginDisabled scope. Its fields are the ImGui items "##dialog_focus_input", "##ef_user",
// "##ef_pass",
// "##ef_pass_confirm", "##ef_url" and "##ef_notes" of the window it is drawn in, with no id
// pushed in between, so the vault screen can forget their editing state by those ids.
[[nodiscard]] FormResult draw_entry_form(const EntryFormView& view, EntryFormState st);

// Complete: a title (not trimmed), a password, and the confirmation equal byte for byte.
bool entry_form_valid(const EntryFormBuffers& buffers);

inline constexpr std::size_t kUrlLimit = 256;
inline constexpr std::size_t kNotesLimit = 4096;

// Where a text longer than `limit` bytes is cut: `limit`, moved back to the start of the UTF-8
// character that holds that byte, so no character is split. The text's size when it fits.
std::size_t utf8_cut_point(std::string_view text, std::size_t limit);

// The folder-path chip: the path at 11 points on one line, cut with an ellipsis past `max_width`.
float folder_path_chip_width(std::string_view path, float max_width);
void folder_path_chip(std::string_view path, float max_width);
// The text the chip shows inside a chip of `chip_width`: the whole path while it fits, else the
// longest start of it (whole characters) that fits with the ellipsis after it.
std::string folder_path_chip_text(std::string_view path, float chip_width);

// "Last Modified: %Y-%m-%d %H:%M:%S" in local time; a value the local calendar cannot hold shows
// as its plain number of seconds.
std::string last_modified_text(std::uint64_t unix_seconds);
// Wrapped at `width`: on a narrow panel the time goes below its label.
void draw_last_modified(std::uint64_t unix_seconds, float width);

}  // namespace tarnwick::views::vault
