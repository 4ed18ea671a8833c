// The application object: what each frame of the one window shows. It owns the per-frame
// drawing and nothing of the window, the GL context or the event loop, which belong to main.
// At this stage a frame is an empty full-window panel.
#pragma once

namespace tarnwick::app {

class App {
  public:
    // Called once per frame on the GUI thread, between ImGui::NewFrame and ImGui::Render.
    void update();
};

}  // namespace tarnwick::app
