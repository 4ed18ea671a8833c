// The password generator dialog, drawn over any screen while its state is open: a proposal with
// its strength, the length and the character sets. Drawing only answers: Use (also Enter) or
// Close (also Escape); the answer is applied after drawing, which closes the dialog and fills the
// entry form when one is open.
#pragma once

#include <cstdint>
#include <string_view>

#include "views/vault/state_names.h"

namespace tarnwick::views::vault {

inline constexpr std::string_view kGeneratorWindow = "password_generator_modal";
inline constexpr std::string_view kGeneratorScrim = "twk_gen_modal_scrim";
inline constexpr std::string_view kGeneratorTitle = "Password Generator";
inline constexpr std::string_view kUsePassword = "Use Password";
inline constexpr std::string_view kGeneratorCancel = "Cancel";
inline constexpr std::string_view kGeneratorCancelId = "Cancel##gen_cancel";  // the entry form below has a Cancel too
inline constexpr std::string_view kGeneratorClose = "gen_close";              // the icon-only close button's id
inline constexpr std::string_view kCloseHint = "Close (Esc)";
inline constexpr std::string_view kNewPassword = "New";
inline constexpr std::string_view kNewPasswordHint = "Generate another password";
inline constexpr std::string_view kKeepOneSet = "At least one character set must stay enabled";
// The ids the tests and the keyboard reach: the length slider and its value field.
inline constexpr std::string_view kLengthSlider = "##gen_length";
inline constexpr std::string_view kLengthValue = "##gen_length_value";
inline constexpr std::string_view kGeneratedText = "gen_generated_password";  // recorded, never the text
inline constexpr std::uint32_t kMinLength = 4;
inline constexpr std::uint32_t kMaxLength = 64;

// Replaces the proposal with a new password from the state's length and sets; the old one and
// the generator's temporary copy are wiped, and the proposal keeps at least 256 bytes reserved.
void regenerate_password(state::PasswordGeneratorState& state);

enum class GeneratorAnswer : std::uint8_t { Open, Use, Close };

// One frame of the open dialog over its state. Enter uses the password at the length the user
// typed: a length still being typed into the value field in that frame is applied (and the
// password made again) before the answer is given.
[[nodiscard]] GeneratorAnswer draw_password_generator(state::PasswordGeneratorState& state);
// Use puts the proposal into `form` (null: no entry form is open); Use and Close end the dialog,
// wiping the proposal.
void apply_generator_answer(GeneratorAnswer answer, state::PasswordGeneratorState& state,
                            state::EntryFormBuffers* form);

}  // namespace tarnwick::views::vault
