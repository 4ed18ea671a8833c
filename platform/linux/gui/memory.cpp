/*
 * Reports a malloc block's usable size, which may exceed the request.
 */
#include "gui/memory.h"

#include <malloc.h>

namespace tarnwick::gui {

std::size_t allocated_size(void* block) { return ::malloc_usable_size(block); }

}  // namespace tarnwick::gui
