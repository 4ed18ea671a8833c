// The keyboard beyond what ImGui 1.86 maps by itself: Enter and keypad Enter press the focused
// widget as Space does, but only while no text field is being edited. In a field Enter keeps its
// meaning (it ends the editing), which is what the screens' Enter rules read.
#pragma once

namespace tarnwick::gui {

// Between the backend's NewFrame (which clears io.NavInputs) and ImGui::NewFrame. An Enter press
// that began while no text field was being edited feeds ImGui's activate input for as long as the
// key is held, so the widget is pressed once, on the press, like with Space.
void feed_enter_activation();

// For a screen that answers Enter itself: this frame's Enter presses no focused widget. An
// activation by Space stays.
void keep_enter_from_widgets();

}  // namespace tarnwick::gui
