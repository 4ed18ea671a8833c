// What ImGui remembers of the user's text, and its removal: an allocator that wipes every block
// ImGui frees, the wiping of the text-editing state a field leaves behind, and the reset that
// replaces the context's whole widget memory with a fresh one. It keeps the font atlas, the
// style and the io configuration; it never touches the program's own buffers.
#pragma once

#include <cstddef>

namespace tarnwick::gui {

// Makes ImGui allocate with malloc and zero each block's whole usable size before freeing it.
// Call once, before the first ImGui context is created.
void install_wiping_allocator();

// Wipes the text state ImGui keeps after a field loses focus (the edit buffers in both encodings,
// the text as it was on activation, the undo records) and the queue of typed characters, then
// clears the active item. The state keeps its allocations, zeroed. Any time on the GUI thread.
void forget_secret_fields();

// forget_secret_fields, then the current context's per-context memory (windows and their state
// storage, settings, focus, active and hovered items, popups, tables, the text state) replaced by
// fresh defaults in place, so pointers to the context stay valid. The slot table's user
// characters go too (gui/charmap.h). Characters typed since the last frame, which no frame has
// read yet, are carried over to the fresh context. GUI thread, between frames only.
void reset_gui_memory();

// Asks for reset_gui_memory at the start of the next frame; any thread.
void request_gui_memory_reset();
// The frame loop calls this before the frame starts (before ImGui::NewFrame); true when it reset.
bool apply_requested_gui_memory_reset();

namespace testing {
// Replaces the wiping allocator's final free (null restores std::free), so that a test can look at
// a block after the wipe and before the memory goes back.
using BlockRelease = void (*)(void* block, std::size_t usable_size);
void set_block_release(BlockRelease release);
}  // namespace testing

}  // namespace tarnwick::gui
