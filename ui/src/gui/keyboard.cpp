#include "gui/keyboard.h"

#include <imgui.h>
// For the active item and the navigation's activation ids, which ImGui 1.86 does not expose.
#include <imgui_internal.h>

namespace tarnwick::gui {
namespace {

bool down(const ImGuiIO& io, ImGuiKey key) { return io.KeysDown[io.KeyMap[key]]; }

// Before ImGui::NewFrame the durations are still the last frame's: negative while the key was up.
bool went_down(const ImGuiIO& io, ImGuiKey key) { return down(io, key) && io.KeysDownDuration[io.KeyMap[key]] < 0.0F; }

bool editing_text() {
    const ImGuiContext& g = *GImGui;
    return g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID;
}

}  // namespace

void feed_enter_activation() {
    ImGuiIO& io = ImGui::GetIO();
    if (!down(io, ImGuiKey_Enter) && !down(io, ImGuiKey_KeyPadEnter)) return;
    const bool pressed = went_down(io, ImGuiKey_Enter) || went_down(io, ImGuiKey_KeyPadEnter);
    // A held key goes on holding the activation it began; an Enter that ended a field's editing
    // began none, so the field is not entered again and no widget is pressed the frame after.
    const bool holding = io.NavInputsDownDuration[ImGuiNavInput_Activate] >= 0.0F;
    if (pressed ? !editing_text() : holding) io.NavInputs[ImGuiNavInput_Activate] = 1.0F;
}

void keep_enter_from_widgets() {
    const ImGuiIO& io = ImGui::GetIO();
    if (io.NavInputs[ImGuiNavInput_Activate] <= 0.0F || down(io, ImGuiKey_Space)) return;
    ImGuiContext& g = *GImGui;
    g.NavActivateId = g.NavActivateDownId = g.NavActivatePressedId = 0;
}

}  // namespace tarnwick::gui
