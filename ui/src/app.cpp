#include "app.h"

#include <imgui.h>

namespace tarnwick::app {

void App::update() {
    // One undecorated panel pinned to the whole viewport, so the window never shows ImGui's
    // own movable sub-windows and a resize simply resizes the panel.
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
    ImGui::Begin("##tarnwick_root", nullptr, kFlags);
    ImGui::End();
}

}  // namespace tarnwick::app
