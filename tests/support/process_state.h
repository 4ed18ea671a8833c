// The restoring of process-wide settings after each test (process_state.cpp, linked into every
// test executable): what the core's seams hold is put back there; a library's tests that have
// settings of their own (the UI's clock, repaint state, file picker) add a restorer for them.
#pragma once

namespace tarnwick::test {

// Runs after every test, after the workers the test left running have ended and the core's
// settings are back. Call before main (from a static initialiser).
void add_process_state_restorer(void (*restore)());

}  // namespace tarnwick::test
