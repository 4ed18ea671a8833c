#include "views/secret_row.h"

#include <imgui.h>

#include "gui/rows.h"

namespace tarnwick::views {

gui::FieldResult secret_field_only(std::string_view label, SecretString& buffer, bool revealed,
                                   ImGuiInputTextFlags flags) {
    gui::FieldOptions options;
    options.width = gui::kSecretFieldWidth;
    options.flags = flags;
    return gui::secret_field(label, buffer, revealed, options);
}

gui::FieldResult secret_field_row(std::string_view label, SecretString& buffer, bool& revealed,
                                  ImGuiInputTextFlags flags) {
    // The field reports before the button flips the flag: the masking changes in the next frame.
    const gui::FieldResult field = secret_field_only(label, buffer, revealed, flags);
    ImGui::SameLine();
    gui::visibility_toggle(revealed);
    return field;
}

}  // namespace tarnwick::views
