#include "gui/text.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cstring>
#include <vector>

#include "gui/charmap.h"
#include "gui/registry.h"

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
    const std::size_t length = g_edit.size();
    flags |= ImGuiInputTextFlags_CallbackCharFilter;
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
        decode(std::string_view(g_edit.data(), ::strnlen(g_edit.data(), g_edit.size())), g_decoded);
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

void add_typed_text(std::string_view utf8) {
    ImGuiIO& io = ImGui::GetIO();
    start_typed_batch();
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

void install_clipboard_mapping() {
    ImGuiIO& io = ImGui::GetIO();
    if (io.GetClipboardTextFn == mapped_get_clipboard) return;
    g_backend_get = io.GetClipboardTextFn;
    g_backend_set = io.SetClipboardTextFn;
    io.GetClipboardTextFn = mapped_get_clipboard;
    io.SetClipboardTextFn = mapped_set_clipboard;
}

}  // namespace tarnwick::gui
