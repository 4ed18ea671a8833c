// TEMPORARY stand-in until the text branch lands.
#pragma once
namespace tarnwick::gui {
void request_gui_memory_reset();
void apply_requested_gui_memory_reset();
}  // namespace tarnwick::gui
