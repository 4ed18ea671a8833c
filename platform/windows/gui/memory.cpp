#include "gui/memory.h"

#include <malloc.h>

namespace tarnwick::gui {

// The C runtime's heap knows the size of every block it handed out.
std::size_t allocated_size(void* block) { return ::_msize(block); }

}  // namespace tarnwick::gui
