/*
 * Draws the masked passphrase row and the framed error box with ImGui, and turns a StorageError
 * into a code or a sentence. Both readings start at refusal_of, which sorts the error into a small
 * set of refusals; error_user_message quotes error_code when no refusal has its own sentence.
 * error_box is framed_box with fixed colours. The text and the show flag belong to the caller.
 */
#include "views/vault/passphrase_fields.h"

#include <imgui_internal.h>

#include <algorithm>

#include "gui/kit.h"
#include "gui/registry.h"
#include "gui/rows.h"
#include "gui/text.h"

namespace tarnwick::views::vault {
namespace {

using gui::premultiplied;
using gui::rgb;
using storage::StorageError;

constexpr float kFieldWidth = 340.0F;

// The outline follows the field's state, which ImGui knows only as of the previous frame for
// hovering; a one-frame lag is invisible.
struct Outline {
    float width;
    ImU32 colour;
};
// The active test comes first, so a field being edited keeps its blue outline while the pointer is
// over it.
Outline outline_for(ImGuiID id) {
    const ImGuiContext& g = *GImGui;
    if (g.ActiveId == id) return {2.0F, rgb(0x64B4FF)};
    if (g.HoveredIdPreviousFrame == id) return {1.5F, rgb(0xFFFFFF)};
    return {1.2F, premultiplied(182, 182, 182, 120)};
}

}  // namespace

void framed_box(float width, const WarningFrame& frame, const std::function<void(float inner_width)>& content) {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    ImDrawListSplitter layers;
    // Channel 1 takes the content and channel 0 the box, because the box's size is known only once
    // the content is laid out. Merge then puts channel 0 underneath.
    layers.Split(painter, 2);
    layers.SetCurrentChannel(painter, 1);
    const ImVec2 top_left = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(top_left.x + frame.margin, top_left.y + frame.margin));
    ImGui::BeginGroup();
    content(width - 2 * frame.margin);
    ImGui::EndGroup();
    const ImVec2 inner_max = ImGui::GetItemRectMax();
    // Content that fills its inner width gives a box of exactly `width`: 340 with margin 8 leaves
    // 324 inside, and 8 + 324 + 8 is 340 again. Wider content pushes the right edge out.
    const ImVec2 bottom_right(std::max(inner_max.x, top_left.x + width - 2 * frame.margin) + frame.margin,
                              inner_max.y + frame.margin);
    layers.SetCurrentChannel(painter, 0);
    painter->AddRectFilled(top_left, bottom_right, frame.fill, 6.0F);
    painter->AddRect(top_left, bottom_right, frame.border, 6.0F, 0, frame.border_width);
    layers.Merge(painter);
    // The cursor goes back and one Dummy covers the whole box, so the layout also reserves the
    // margins and the next item starts below the border.
    ImGui::SetCursorScreenPos(top_left);
    ImGui::Dummy(ImVec2(bottom_right.x - top_left.x, bottom_right.y - top_left.y));
}

void error_box(std::string_view text, float wrap_width) {
    ImGui::Dummy(ImVec2(0, 6));
    framed_box(wrap_width, {8.0F, premultiplied(85, 11, 11, 40), rgb(0xFF6E6E), 1.0F}, [&](float inner_width) {
        gui::TextStyle style;
        style.points = ImGui::GetFontSize();
        style.colour = rgb(0xFF6E6E);
        style.wrap_width = inner_width;
        gui::styled_text(text, style);
    });
    ImGui::Dummy(ImVec2(0, 10));
}

PassphraseFieldResponse labelled_password_field(std::string_view id, std::string_view caption, SecretString& buffer,
                                                bool& show) {
    gui::strong_text(caption, rgb(0xFFFFFF));
    const std::string label = "##" + std::string(id);
    // Hashed in the caller's id scope, before the toggle's PushID, so that it matches the id of
    // the field drawn below; with another id the outline would stay grey.
    const Outline outline = outline_for(ImGui::GetID(label.c_str()));

    ImGui::PushStyleColor(ImGuiCol_FrameBg, rgb(0x0A0C10));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, rgb(0x0A0C10));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, rgb(0x0A0C10));
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(0xFFFFFF));
    ImGui::PushStyleColor(ImGuiCol_Border, outline.colour);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, outline.width);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 6));
    gui::FieldOptions options;
    options.width = kFieldWidth;
    options.flags = ImGuiInputTextFlags_EnterReturnsTrue;
    const gui::FieldResult field = gui::secret_field(label, buffer, show, options);
    PassphraseFieldResponse response;
    // The item queries concern the last item drawn, so they must run before the toggle becomes
    // that item.
    response.hovered = ImGui::IsItemHovered();
    response.focused = field.focused || field.active;
    response.lost_focus = ImGui::IsItemDeactivated();
    response.entered = field.entered;
    response.edited = field.changed;
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(5);

    ImGui::SameLine();
    // Every passphrase toggle shares one flag; its own id scope keeps the buttons apart.
    ImGui::PushID(label.c_str());
    // The field is already drawn by now, so a flip shows in it from the next frame.
    gui::visibility_toggle(show);
    ImGui::PopID();
    return response;
}

PassphraseRefusal refusal_of(const StorageError& e) {
    using Kind = StorageError::Kind;
    switch (e.kind()) {
        case Kind::Crypto: {
            // A failed decryption counts as a wrong passphrase. An error without crypto details,
            // or with another crypto kind, is Other.
            const bool wrong = e.crypto() != nullptr && (e.crypto()->kind == CryptoError::Kind::DecryptionFailed ||
                                                         e.crypto()->kind == CryptoError::Kind::MasterDecryptionFailed);
            return wrong ? PassphraseRefusal::WrongPassphrase : PassphraseRefusal::Other;
        }
        case Kind::WrongPassphrase:
            return PassphraseRefusal::WrongPassphrase;
        case Kind::SamePassphrase:
            return PassphraseRefusal::SamePassphrase;
        case Kind::PendingSyncDecision:
            return PassphraseRefusal::PendingSyncDecision;
        case Kind::ReadOnlyLocation:
            return PassphraseRefusal::ReadOnly;
        case Kind::PassphraseTooShort:
        case Kind::PassphraseTooWeak:
            return PassphraseRefusal::Policy;
        // A kind not listed above gets the generic sentence of error_user_message, with its code
        // in brackets.
        default:
            return PassphraseRefusal::Other;
    }
}

std::string_view error_code(const StorageError& e) {
    using Kind = StorageError::Kind;
    switch (refusal_of(e)) {
        case PassphraseRefusal::WrongPassphrase:
            return kWrongPassphraseCode;
        case PassphraseRefusal::SamePassphrase:
            return kSamePassphraseCode;
        case PassphraseRefusal::PendingSyncDecision:
            return kPendingSyncDecisionCode;
        case PassphraseRefusal::ReadOnly:
            return kReadOnlyCode;
        case PassphraseRefusal::Policy:
            return kPassphrasePolicyCode;
        case PassphraseRefusal::Other:
            break;
    }
    switch (e.kind()) {
        case Kind::DifferentVault:
            return "DIFFERENT_VAULT";
        case Kind::SessionSuperseded:
            return "SESSION_SUPERSEDED";
        case Kind::UnsupportedFormat:
            return "UNSUPPORTED_FORMAT";
        default:
            return e.summary();
    }
}

std::string error_user_message(const StorageError& e) {
    switch (refusal_of(e)) {
        case PassphraseRefusal::WrongPassphrase:
            return "That passphrase is incorrect.";
        case PassphraseRefusal::SamePassphrase:
            return "The new passphrase must be different from the current one.";
        case PassphraseRefusal::PendingSyncDecision:
            return "Resolve the pending Google Drive decision first.";
        case PassphraseRefusal::ReadOnly:
            return "This vault is on read-only media and cannot be changed.";
        case PassphraseRefusal::Policy:
            return e.fmt();
        case PassphraseRefusal::Other:
            break;
    }
    // DifferentVault, for example, reads "Could not complete the change (DIFFERENT_VAULT). Your
    // vault is unchanged." The sentence promises an untouched vault, so it suits only operations
    // that failed before changing anything.
    return "Could not complete the change (" + std::string(error_code(e)) + "). Your vault is unchanged.";
}

}  // namespace tarnwick::views::vault
