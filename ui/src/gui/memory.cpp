#include "gui/memory.h"
namespace tarnwick::gui {
void request_gui_memory_reset() {}
void apply_requested_gui_memory_reset() {}
}  // namespace tarnwick::gui
