#include "gui/text.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cstring>
#include <vector>

#include "gui/charmap.h"
#include "gui/registry.h"
#include "utf8.h"

namespace tarnwick::gui {
namespace {

constexpr ImGuiInputTextFlags kOwnedFlags =
    ImGuiInputTextFlags_Password | ImGuiInputTextFlags_NoUndoRedo | ImGuiInputTextFlags_CallbackCompletion |
    ImGuiInputTextFlags_CallbackHistory | ImGuiInputTextFlags_CallbackAlways | ImGuiInputTextFlags_CallbackCharFilter |
    ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit;

// The buffers ImGui edits during one field call and the decoded result, reused by every field (GUI
// thread only) and wiped before the call returns.
SecretString g_edit;
SecretString g_decoded;
// The mapped clipboard text handed to ImGui for a paste.
SecretString g_pasted;

// Typed slots waiting in ImGui's input queue, in order, each queued as kTypedSlotMarker: ImGui's
// keyboard filter drops private-use characters before anything else sees them, but hands every
// other character to the field's filter callback, which swaps the slot back in. The queue is
// ImGui's for one frame, so slots queued before an earlier frame are stale.
struct TypedSlots {
    int frame = -1;  // ImGui::GetFrameCount() when they were queued
    std::vector<char16_t> slots;
    std::size_t next = 0;
};
TypedSlots g_typed;

void start_typed_batch() {
    const int frame = ImGui::GetFrameCount();
    if (g_typed.frame == frame) return;
    g_typed.frame = frame;
    g_typed.slots.clear();
    g_typed.next = 0;
}

// ---- Soft wrapping of multi-line fields ----------------------------------------------------
// ImGui 1.86 cannot wrap a multi-line field, so the wrapper puts soft breaks into the edit form:
// "\r\n" at each wrap point. ImGui breaks the line at the '\n' and neither draws nor measures the
// '\r', and no keyboard or paste can put a '\r' into a field, so every '\r' is a break of ours. A
// text that holds a '\r' itself is not wrapped. While the field is being edited, a callback
// re-wraps ImGui's own copy every frame and keeps the cursor on the same character.

constexpr char kSoftMark = '\r';

struct SoftWrap {
    ImGuiID id = 0;       // the field whose text `last` is
    SecretString last;    // the edit form as it was after the previous frame's re-wrap
    float width = 0;      // the wrap width of the field being drawn
    bool active = false;  // the field being drawn wraps
};
SoftWrap g_wrap;

bool is_soft(std::string_view s, std::size_t i) {
    return s[i] == kSoftMark || (s[i] == '\n' && i > 0 && s[i - 1] == kSoftMark);
}

// The position in the text without soft breaks of byte `pos` of `s`; a position inside a break
// counts as the break's place.
std::size_t canonical_index(std::string_view s, std::size_t pos) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < pos && i < s.size(); ++i) {
        if (!is_soft(s, i)) ++k;
    }
    return k;
}

void strip_soft(std::string_view s, SecretString& out) {
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!is_soft(s, i)) out.push_back(s[i]);
    }
}

// `text` (no soft breaks) with a break wherever a line would be wider than `width`; `map`, when
// given, gets the wrapped position of every byte of `text`.
void soft_wrap(std::string_view text, float width, SecretString& out, std::vector<std::size_t>* map = nullptr) {
    out.clear();
    out.reserve(text.size() + text.size() / 8 + 16);
    if (map != nullptr) map->assign(text.size(), 0);
    ImFont* font = ImGui::GetFont();
    const float scale = ImGui::GetFontSize() / font->FontSize;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const auto copy = [&](const char* from, const char* to) {
        for (const char* c = from; c < to; ++c) {
            if (map != nullptr) (*map)[static_cast<std::size_t>(c - begin)] = out.size();
            out.push_back(*c);
        }
    };
    for (const char* paragraph = begin; paragraph <= end;) {
        const char* paragraph_end = std::find(paragraph, end, '\n');
        const char* line = paragraph;
        while (width > 0 && line < paragraph_end &&
               font->CalcTextSizeA(ImGui::GetFontSize(), FLT_MAX, 0, line, paragraph_end).x > width) {
            const char* line_end = font->CalcWordWrapPositionA(scale, line, paragraph_end, width);
            if (line_end <= line) {
                unsigned int c = 0;
                line_end = line + std::max(1, ImTextCharFromUtf8(&c, line, paragraph_end));
            }
            // The spaces after the last word stay on its line, so the next line starts with a word.
            while (line_end < paragraph_end && *line_end == ' ') ++line_end;
            if (line_end >= paragraph_end) break;
            copy(line, line_end);
            out.push_back(kSoftMark);
            out.push_back('\n');
            line = line_end;
        }
        copy(line, paragraph_end);
        if (paragraph_end < end) copy(paragraph_end, paragraph_end + 1);
        paragraph = paragraph_end + 1;
    }
}

// A whole character back from or forward from canonical index k of `text`.
std::size_t char_before(std::string_view text, std::size_t k) {
    while (k > 0 && (static_cast<unsigned char>(text[--k]) & 0xC0) == 0x80) {
    }
    return k;
}
std::size_t char_after(std::string_view text, std::size_t k) {
    if (k >= text.size()) return k;
    ++k;
    while (k < text.size() && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) ++k;
    return k;
}

// Every frame while a wrapping field is edited: what changed since the last frame is applied to
// the text without soft breaks, which is wrapped again; the cursor stays on its character. A soft
// break the user deleted takes the character beside it along, as a line end would.
void rewrap_active(ImGuiInputTextCallbackData* data) {
    const ImGuiID id = ImGui::GetActiveID();
    const std::string_view now(data->Buf, static_cast<std::size_t>(data->BufTextLen));
    if (g_wrap.id != id) {
        g_wrap.id = id;
        g_wrap.last.assign(now.data(), now.size());
    }
    const std::string_view last = g_wrap.last.view();
    SecretString text;
    std::size_t cursor = 0;
    bool edited = now != last;
    if (edited) {
        std::size_t p = 0;
        while (p < now.size() && p < last.size() && now[p] == last[p]) ++p;
        std::size_t q = 0;
        while (q < now.size() - p && q < last.size() - p && now[now.size() - 1 - q] == last[last.size() - 1 - q]) ++q;
        SecretString before;
        strip_soft(last, before);
        const std::size_t kp = canonical_index(last, p);
        const std::size_t ks = canonical_index(last, last.size() - q);
        std::string_view inserted = now.substr(p, now.size() - q - p);
        SecretString clean;
        for (const char c : inserted) {
            if (c != kSoftMark) clean.push_back(c);
        }
        const std::string_view b = before.view();
        std::size_t from = kp;
        std::size_t to = ks;
        if (clean.empty() && from == to) {
            // Only a soft break went: delete the character on the side the key deletes towards.
            if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Delete))) {
                to = char_after(b, from);
            } else {
                from = char_before(b, from);
            }
        }
        text.assign(b.data(), from);
        text.append(clean.data(), clean.size());
        text.append(b.data() + to, b.size() - to);
        cursor = from + clean.size();
    } else {
        strip_soft(now, text);
        const auto pos = static_cast<std::size_t>(data->CursorPos);
        cursor = canonical_index(now, pos);
        // A cursor left inside a break ("\r|\n") goes to the line end, or on to the next line's
        // start when the user was moving right from that line end.
        if (pos > 0 && pos < now.size() && now[pos - 1] == kSoftMark) {
            const bool moving_right = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_RightArrow));
            const int to = static_cast<int>(moving_right ? pos + 1 : pos - 1);
            if (data->SelectionStart == data->CursorPos) data->SelectionStart = to;
            if (data->SelectionEnd == data->CursorPos) data->SelectionEnd = to;
            data->CursorPos = to;
        }
    }
    SecretString wrapped;
    std::vector<std::size_t> map;
    soft_wrap(text.view(), g_wrap.width, wrapped, &map);
    // Right after the character before the cursor: at a line's end the cursor stays there.
    const auto at = [&map](std::size_t k) { return static_cast<int>(k == 0 ? 0 : map[k - 1] + 1); };
    if (wrapped.view() != now) {
        const std::size_t select_from = canonical_index(now, static_cast<std::size_t>(data->SelectionStart));
        const std::size_t select_to = canonical_index(now, static_cast<std::size_t>(data->SelectionEnd));
        data->DeleteChars(0, data->BufTextLen);
        data->InsertChars(0, wrapped.data(), wrapped.data() + wrapped.size());
        data->CursorPos = at(cursor);
        data->SelectionStart = edited ? data->CursorPos : at(select_from);
        data->SelectionEnd = edited ? data->CursorPos : at(select_to);
    } else if (edited) {
        data->CursorPos = data->SelectionStart = data->SelectionEnd = at(cursor);
    }
    g_wrap.last.assign(data->Buf, static_cast<std::size_t>(data->BufTextLen));
}

int field_callback(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        // SecretString wipes the old block when it moves.
        g_edit.resize(static_cast<std::size_t>(data->BufSize));
        data->Buf = g_edit.data();
    } else if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter && data->EventChar == kTypedSlotMarker) {
        // Only one field (the active one) reads a frame's queue, and it reaches this callback for
        // every marker or, with a digits-only filter, for none, so the order holds.
        const bool queued = g_typed.frame == ImGui::GetFrameCount() - 1 && g_typed.next < g_typed.slots.size();
        if (!queued) return 1;
        data->EventChar = g_typed.slots[g_typed.next++];
    } else if (data->EventFlag == ImGuiInputTextFlags_CallbackAlways && g_wrap.active) {
        rewrap_active(data);
    }
    return 0;
}

enum class Shape { Line, Secret, Multiline };

FieldResult edit(std::string_view label, SecretString& value, Shape shape, ImVec2 size, ImGuiInputTextFlags flags,
                 std::string_view hint, bool masked = false) {
    assert((flags & kOwnedFlags) == 0);
    flags &= ~kOwnedFlags;
    if (masked) flags |= ImGuiInputTextFlags_Password;
    g_edit.clear();
    if (!encode(value.view(), g_edit)) flags |= ImGuiInputTextFlags_ReadOnly;
    flags |= ImGuiInputTextFlags_CallbackCharFilter;
    g_wrap.active = false;
    if (shape == Shape::Multiline && (flags & ImGuiInputTextFlags_ReadOnly) == 0 &&
        g_edit.view().find(kSoftMark) == std::string_view::npos) {
        // The text area inside the frame, less the scroll bar a long text brings.
        const ImGuiStyle& style = ImGui::GetStyle();
        const float outer = size.x > 0 ? size.x : ImGui::CalcItemWidth();
        g_wrap.width = std::max(outer - style.FramePadding.x * 2 - style.ScrollbarSize - 1, 1.0F);
        g_wrap.active = true;
        SecretString wrapped;
        soft_wrap(g_edit.view(), g_wrap.width, wrapped);
        g_edit.assign(wrapped.data(), wrapped.size());
        // Re-wrapping rewrites ImGui's copy of the text, which its undo record would not follow.
        flags |= ImGuiInputTextFlags_CallbackAlways | ImGuiInputTextFlags_NoUndoRedo;
        if (ImGui::GetActiveID() != ImGui::GetID(DisplayText(label).c_str())) g_wrap.id = 0;
    }
    const std::size_t length = g_edit.size();
    if (shape == Shape::Secret) {
        flags |= ImGuiInputTextFlags_NoUndoRedo;
        g_edit.resize(std::max(kSecretFieldBytes, length + 1));
    } else {
        flags |= ImGuiInputTextFlags_CallbackResize;
        g_edit.resize(length + 1);
    }

    const DisplayText shown_label(label);
    bool returned = false;
    if (shape == Shape::Multiline) {
        returned =
            ImGui::InputTextMultiline(shown_label.c_str(), g_edit.data(), g_edit.size(), size, flags, field_callback);
    } else if (!hint.empty()) {
        const DisplayText shown_hint(hint);
        returned = ImGui::InputTextWithHint(shown_label.c_str(), shown_hint.c_str(), g_edit.data(), g_edit.size(),
                                            flags, field_callback);
    } else {
        returned = ImGui::InputText(shown_label.c_str(), g_edit.data(), g_edit.size(), flags, field_callback);
    }

    // A paste happens inside the call above and is consumed there.
    g_pasted.clear();

    FieldResult result;
    // With EnterReturnsTrue ImGui 1.86 also returns true when a changed field loses focus to a
    // click: only a frame in which Enter went down counts as Enter.
    const bool enter_down = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                            ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter));
    result.entered = returned && enter_down && (flags & ImGuiInputTextFlags_EnterReturnsTrue) != 0;
    result.active = ImGui::IsItemActive();
    result.focused = ImGui::IsItemFocused();
    record_last_item(label, ItemKind::TextField);

    // Compared in full rather than trusting ImGui's edit flag: what counts is whether the
    // caller's bytes would change.
    if ((flags & ImGuiInputTextFlags_ReadOnly) == 0) {
        g_decoded.clear();
        std::string_view edited(g_edit.data(), ::strnlen(g_edit.data(), g_edit.size()));
        SecretString unwrapped;
        if (g_wrap.active) {
            strip_soft(edited, unwrapped);
            edited = unwrapped.view();
        }
        decode(edited, g_decoded);
        if (g_decoded.view() != value.view()) {
            value.assign(g_decoded.data(), g_decoded.size());
            result.changed = true;
        }
        g_decoded.clear();
    }
    g_edit.clear();
    return result;
}

void set_width(float width) {
    if (width != 0.0F) ImGui::SetNextItemWidth(width);
}

// ImGui's clipboard functions as the backend installed them, called with the user data the
// context carries.
const char* (*g_backend_get)(void*) = nullptr;
void (*g_backend_set)(void*, const char*) = nullptr;

const char* mapped_get_clipboard(void* user_data) {
    g_pasted.clear();
    const char* text = g_backend_get != nullptr ? g_backend_get(user_data) : nullptr;
    if (text == nullptr) return nullptr;
    if (!encode(text, g_pasted)) {
        g_pasted.clear();
        return nullptr;
    }
    g_pasted.push_back('\0');
    return g_pasted.data();
}

void mapped_set_clipboard(void* user_data, const char* text) {
    if (g_backend_set == nullptr) return;
    SecretString original;
    decode(text, original);
    original.push_back('\0');
    g_backend_set(user_data, original.data());
}

}  // namespace

void cut_active_copy(ImGuiID field, std::string_view kept) {
    ImGuiInputTextState* state = ImGui::GetInputTextState(field);
    if (state == nullptr || GImGui->ActiveId != field) return;
    // One character of the text is one ImGui character (gui/charmap.h gives each character ImGui
    // cannot hold one slot); the soft breaks of a wrapping field are not the text's.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < kept.size(); ++characters) (void)next_code_point(kept, i);
    int cut = 0;
    for (std::size_t seen = 0; cut < state->CurLenW && seen < characters; ++cut) {
        const ImWchar c = state->TextW.Data[cut];
        const bool soft = c == kSoftMark || (c == '\n' && cut > 0 && state->TextW.Data[cut - 1] == kSoftMark);
        if (!soft) ++seen;
    }
    if (cut >= state->CurLenW) return;
    std::memset(state->TextW.Data + cut, 0, static_cast<std::size_t>(state->TextW.Size - cut) * sizeof(ImWchar));
    state->CurLenW = cut;
    state->CurLenA = ImTextCountUtf8BytesFromStr(state->TextW.Data, state->TextW.Data + cut);
    if (state->TextA.Size > state->CurLenA) {
        std::memset(state->TextA.Data + state->CurLenA, 0,
                    static_cast<std::size_t>(state->TextA.Size - state->CurLenA));
    }
    state->CursorClamp();
    // The next frame's re-wrap starts from the cut copy.
    if (g_wrap.id == field) g_wrap.last.assign(state->TextA.Data, static_cast<std::size_t>(state->CurLenA));
}

FieldResult text_field(std::string_view label, SecretString& value, const FieldOptions& options) {
    set_width(options.width);
    return edit(label, value, Shape::Line, ImVec2(0, 0), options.flags, options.hint);
}

FieldResult secret_field(std::string_view label, SecretString& value, bool revealed, const FieldOptions& options) {
    set_width(options.width);
    return edit(label, value, Shape::Secret, ImVec2(0, 0), options.flags, options.hint, !revealed);
}

FieldResult multiline_field(std::string_view label, SecretString& value, ImVec2 size, const FieldOptions& options) {
    assert(options.hint.empty());  // ImGui has no hint for multi-line fields
    set_width(options.width);
    return edit(label, value, Shape::Multiline, size, options.flags, {});
}

DisplayText::DisplayText(std::string_view text) {
    (void)encode(text, shown_);  // a character left without a slot shows as ImGui's replacement
    shown_.push_back('\0');
}

FontScope::FontScope(float points, FontStyle style)
    : window_(ImGui::GetCurrentWindow()), saved_(window_->FontWindowScale) {
    const float size = points > 0 ? points : ImGui::GetFontSize();
    ImGui::PushFont(font(style, size));
    // ImGui multiplies a child window's scale by its parent's.
    const float parent = window_->ParentWindow != nullptr ? window_->ParentWindow->FontWindowScale : 1.0F;
    ImGui::SetWindowFontScale(size / (GImGui->FontBaseSize * parent));
}

FontScope::~FontScope() {
    ImGui::SetWindowFontScale(saved_);
    ImGui::PopFont();
}

ImVec2 measure_text(const DisplayText& shown, float points, FontStyle style) {
    return font(style, points)->CalcTextSizeA(points, FLT_MAX, 0.0F, shown.c_str(), shown.end());
}

void paint_text(ImDrawList& painter, ImVec2 pos, ImU32 colour, const DisplayText& shown, float points, FontStyle style,
                const ImVec4* clip) {
    painter.AddText(font(style, points), points, pos, colour, shown.c_str(), shown.end(), 0.0F, clip);
}

void text(std::string_view program_text) {
    const DisplayText shown(program_text);
    ImGui::TextUnformatted(shown.c_str(), shown.end());
    record_last_item(program_text, ItemKind::Text);
}

namespace {
// Appends the characters to ImGui's queue of typed input, each one a slot cannot hold as the slot
// marker with its slot behind the batch's others.
void queue_typed_characters(std::string_view utf8) {
    ImGuiIO& io = ImGui::GetIO();
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = next_code_point(utf8, i);
        if (!c.has_value()) continue;
        if (!needs_slot(*c)) {
            io.AddInputCharacter(*c);
        } else if (const auto slot = slot_for(*c); slot.has_value()) {
            g_typed.slots.push_back(*slot);
            io.AddInputCharacter(kTypedSlotMarker);
        }
    }
}
}  // namespace

void add_typed_text(std::string_view utf8) {
    start_typed_batch();
    queue_typed_characters(utf8);
}

bool field_is_active(std::string_view label) {
    const ImGuiID active = ImGui::GetActiveID();
    return active != 0 && active == ImGui::GetID(DisplayText(label).c_str());
}

void end_field_edit() { ImGui::ClearActiveID(); }

namespace {
void append_code_point(char32_t c, SecretString& out) {
    if (c >= 0xD800 && c <= 0xDFFF) return;  // half of a pair: no character on its own
    char buf[4];
    const std::size_t n = utf8::encode(c, buf);
    out.append(std::string_view(buf, n));
    secure_wipe(buf, sizeof buf);
}

// ImGui's queue of typed characters emptied, its whole storage wiped.
void empty_typed_queue(ImGuiIO& io) {
    secure_wipe(io.InputQueueCharacters.Data,
                static_cast<std::size_t>(io.InputQueueCharacters.Capacity) * sizeof(ImWchar));
    io.InputQueueCharacters.resize(0);
}

// The frame count that slots typed for the queue as it stands now carry: typed between frames they
// carry the count of the frame before the one that will read them.
int typed_batch_frame() { return ImGui::GetFrameCount() - (GImGui->WithinFrameScope ? 1 : 0); }
}  // namespace

void hold_unread_typing(SecretString& held) {
    ImGuiIO& io = ImGui::GetIO();
    const bool slots_queued = g_typed.frame == typed_batch_frame();
    for (const ImWchar c : io.InputQueueCharacters) {
        if (c == kTypedSlotMarker) {
            if (!slots_queued || g_typed.next >= g_typed.slots.size()) continue;
            if (const auto original = original_of(g_typed.slots[g_typed.next++]); original.has_value())
                append_code_point(*original, held);
        } else if (c != 0) {
            append_code_point(c, held);
        }
    }
    empty_typed_queue(io);
}

void requeue_held_typing(SecretString& held) {
    if (held.empty()) return;
    ImGuiIO& io = ImGui::GetIO();
    // The queue as this frame found it goes behind the held characters, its slots behind theirs.
    std::vector<ImWchar> queued(io.InputQueueCharacters.begin(), io.InputQueueCharacters.end());
    std::vector<char16_t> slots;
    const int frame = typed_batch_frame();
    if (g_typed.frame == frame)
        slots.assign(g_typed.slots.begin() + static_cast<std::ptrdiff_t>(g_typed.next), g_typed.slots.end());
    empty_typed_queue(io);
    g_typed.frame = frame;
    g_typed.slots.clear();
    g_typed.next = 0;
    queue_typed_characters(held.view());
    for (const ImWchar c : queued) io.InputQueueCharacters.push_back(c);
    g_typed.slots.insert(g_typed.slots.end(), slots.begin(), slots.end());
    secure_wipe(queued.data(), queued.size() * sizeof(ImWchar));
    held.clear();
}

void install_clipboard_mapping() {
    ImGuiIO& io = ImGui::GetIO();
    if (io.GetClipboardTextFn == mapped_get_clipboard) return;
    g_backend_get = io.GetClipboardTextFn;
    g_backend_set = io.SetClipboardTextFn;
    io.GetClipboardTextFn = mapped_get_clipboard;
    io.SetClipboardTextFn = mapped_set_clipboard;
}

}  // namespace tarnwick::gui
