// The secret-field rows of the unlock and create screens: a masked single-line field of width
// 200 with or without the show/hide button, meant as the content of gui::centered_row.
#pragma once

#include <string_view>

#include "gui/text.h"
#include "secret.h"

namespace tarnwick::views {

gui::FieldResult secret_field_row(std::string_view label, SecretString& buffer, bool& revealed,
                                  ImGuiInputTextFlags flags = 0);
// The same field without a button of its own; it follows the flag another row's button sets.
gui::FieldResult secret_field_only(std::string_view label, SecretString& buffer, bool revealed,
                                   ImGuiInputTextFlags flags = 0);

}  // namespace tarnwick::views
