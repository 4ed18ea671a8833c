// Text as the screens show and edit it: the field wrappers every screen uses, program text and
// labels drawn through the slot mapping (gui/charmap.h), typed and pasted text mapped on its way
// in and copied text on its way out. Every field edits a wiped copy of the caller's buffer and
// writes back only a real change, byte-exact; nothing here keeps a field's text past the call.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <string_view>

#include "gui/glyphs.h"
#include "secret.h"

struct ImGuiWindow;

namespace tarnwick::gui {

// A masked field holds at most this many bytes of its edit form, less one: a fixed buffer, so
// that ImGui never reallocates one behind our back. A longer value still fits whole.
inline constexpr std::size_t kSecretFieldBytes = 1024;

struct FieldOptions {
    float width = 0.0F;             // passed to ImGui::SetNextItemWidth unless 0
    std::string_view hint = {};     // program text shown while the field is empty (single-line only)
    ImGuiInputTextFlags flags = 0;  // e.g. EnterReturnsTrue, ReadOnly, AutoSelectAll; never
                                    // Password, NoUndoRedo or a Callback flag: the wrapper owns those
};

struct FieldResult {
    bool changed = false;  // the value now differs from what it was before the call
    bool entered = false;  // Enter was pressed (only with ImGuiInputTextFlags_EnterReturnsTrue)
    bool active = false;   // being edited (ImGui::IsItemActive)
    bool focused = false;  // has keyboard focus (ImGui::IsItemFocused)
};

// Every field records itself in gui/registry.h under `label` as ItemKind::TextField. A value that
// cannot be mapped whole (all 6400 slots taken) is shown read-only rather than edited lossily.
FieldResult text_field(std::string_view label, SecretString& value, const FieldOptions& options = {});
// Masked while `revealed` is false. Never offers undo; ImGui still records deleted characters for
// it, which forget_secret_fields (gui/memory.h) wipes.
FieldResult secret_field(std::string_view label, SecretString& value, bool revealed, const FieldOptions& options = {});
// size as for ImGui::InputTextMultiline; options.hint must be empty.
FieldResult multiline_field(std::string_view label, SecretString& value, ImVec2 size, const FieldOptions& options = {});

// ImGui keeps editing its own copy of an active field's text and writes it back every frame, so
// a value the caller cut would grow again with the next keystroke: this cuts the active copy of
// `field` after the characters of `kept` (the value as cut) the same way.
void cut_active_copy(ImGuiID field, std::string_view kept);

// The display form of a text for one ImGui call, in a wiped buffer: ImGui::Button(DisplayText(kLockSymbol).c_str())
// shows the lock glyph; the caller records the original label.
class DisplayText {
  public:
    explicit DisplayText(std::string_view text);
    const char* c_str() const { return shown_.data(); }
    const char* end() const { return shown_.data() + shown_.size() - 1; }

  private:
    SecretString shown_;  // edit form plus a terminating NUL
};

// Until the scope ends, the current window draws its text in `style` at `points` (0: the current
// size): the atlas's font of that style and size (gui/glyphs.h), scaled only while the atlas lacks it.
class FontScope {
  public:
    explicit FontScope(float points, FontStyle style = FontStyle::Proportional);
    ~FontScope();
    FontScope(const FontScope&) = delete;
    FontScope& operator=(const FontScope&) = delete;

  private:
    ImGuiWindow* window_;
    float saved_;
};

// The size `shown` takes in `style` at `points`, one line; and the same text painted there.
ImVec2 measure_text(const DisplayText& shown, float points, FontStyle style = FontStyle::Proportional);
void paint_text(ImDrawList& painter, ImVec2 pos, ImU32 colour, const DisplayText& shown, float points,
                FontStyle style = FontStyle::Proportional, const ImVec4* clip = nullptr);

// Program text (a label, a message), drawn with its symbols and recorded as ItemKind::Text.
void text(std::string_view program_text);

// Feeds ImGui the characters of text typed by the user (SDL_TEXTINPUT's UTF-8), mapped; the
// platform backend's own feeding would turn every character above U+FFFF into U+FFFD.
void add_typed_text(std::string_view utf8);

// Whether the field `label` of the current ID stack is the one being edited now.
bool field_is_active(std::string_view label);
// Ends the edit of the active field, as Enter does in a field that returns on it: the caller took
// its text, which the field would otherwise write back from its own copy in the next frame.
void end_field_edit();

// Typing that arrives before the field it is meant for has taken the focus it asked for (the first
// frames of a screen): ImGui gives a frame's typed characters only to the active field, not even to
// the one it activates by a focus request in that frame, and drops them at the frame's end. Called
// before such a field in a frame in which it is not active, or between frames: the typed characters
// queued for the frame are appended to `held` (UTF-8, a buffer the caller owns and wipes) and leave
// ImGui's queue.
void hold_unread_typing(SecretString& held);
// Called before that field once it is active, or between frames: the held characters go in front of
// the queue, in order, so the field takes them first; `held` is wiped and emptied.
void requeue_held_typing(SecretString& held);

// Routes the current context's clipboard through the mapping: text copied out of a field leaves
// with its real characters, pasted text comes in mapped (a paste that cannot be mapped whole is
// refused). Call after the platform backend has installed its clipboard functions; again is harmless.
// From then on ImGui::SetClipboardText takes edit-form text (DisplayText), as the fields hand it.
void install_clipboard_mapping();

}  // namespace tarnwick::gui
