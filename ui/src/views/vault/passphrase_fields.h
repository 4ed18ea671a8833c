// The pieces the session dialogs that ask for a master passphrase share: the labelled masked
// field with its show/hide toggle, the error box, and the two readings of a StorageError (a short
// code to branch on, a sentence to show). Nothing here validates, trims or keeps what is typed;
// the buffers belong to the dialog.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "secret.h"
#include "storage/errors.h"

namespace tarnwick::views::vault {

inline constexpr std::string_view kWrongPassphraseCode = "WRONG_PASSPHRASE";
inline constexpr std::string_view kSamePassphraseCode = "SAME_PASSPHRASE";
inline constexpr std::string_view kPendingSyncDecisionCode = "PENDING_SYNC_DECISION";
inline constexpr std::string_view kReadOnlyCode = "READ_ONLY";
inline constexpr std::string_view kPassphrasePolicyCode = "PASSPHRASE_POLICY";

inline constexpr std::string_view kCapsLockOn = "CAPS LOCK IS ON";
inline constexpr std::string_view kCancelButton = "Cancel";

// What the dialogs need of a passphrase field after it is drawn.
struct PassphraseFieldResponse {
    bool hovered = false;
    bool focused = false;
    bool lost_focus = false;  // deactivated in this frame
    bool entered = false;     // Enter went down in the frame in which the field gave up focus
    bool edited = false;      // the text changed in this frame
};

// A caption in strong white, then a row: the masked field (ImGui label "##<id>", so its widget id
// is ImGui::GetID("##<id>") in the current id scope) 340 points wide, and the shared show/hide
// toggle that flips `show`.
PassphraseFieldResponse labelled_password_field(std::string_view id, std::string_view caption, SecretString& buffer,
                                                bool& show);

// The refusals the passphrase dialogs answer each in its own words; the rest share one sentence.
enum class PassphraseRefusal : std::uint8_t {
    WrongPassphrase,
    SamePassphrase,
    PendingSyncDecision,
    ReadOnly,
    Policy,
    Other
};
PassphraseRefusal refusal_of(const storage::StorageError& error);

// The short code the generic sentence names: one of the codes above, or the error's short kind text.
std::string_view error_code(const storage::StorageError& error);
// The sentence for the dialog's error box.
std::string error_user_message(const storage::StorageError& error);

// A warning frame: `content` drawn inset by `margin`, at least `width` wide, over a rounded filled
// box with a border. The fill goes on a layer below, so the box fits what the content measured.
struct WarningFrame {
    float margin;
    ImU32 fill;
    ImU32 border;
    float border_width;
};
void framed_box(float width, const WarningFrame& frame, const std::function<void(float inner_width)>& content);

// The error box of the passphrase dialogs: 6 points of space, the text in light red inside a
// framed dark-red box, then 10 points of space.
void error_box(std::string_view text, float wrap_width);

}  // namespace tarnwick::views::vault
