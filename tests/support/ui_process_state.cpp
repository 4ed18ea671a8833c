// Linked into the UI's test executables beside process_state.cpp: the UI's own process-wide
// settings (its clock, the repaint requests, the file picker, the sync seams and flags) are put
// back after each test as well.
#include "gui/memory.h"
#include "gui/registry.h"
#include "gui/repaint.h"
#include "jobs/cloud_decision.h"
#include "jobs/file_dialog.h"
#include "state/clock.h"
#include "state/sync_flags.h"
#include "support/process_state.h"
#include "sync/sync.h"
#include "views/vault/cloud_decisions.h"

namespace tarnwick::test {
namespace {

void restore_ui_process_state() {
    state::testing::reset_clock();
    gui::testing::reset();
    gui::testing::reset_presses();
    gui::testing::set_block_release(nullptr);
    (void)jobs::set_file_picker(nullptr);
    sync::testing::set_spawn_fails(false);
    jobs::testing::set_before_reopen_hook({});
    state::FACTORY_RESET_RUNNING.store(false);
    state::SYNC_FLAGS.remote_newer_format.store(0);
}

const bool kUiStateRestorer = [] {
    add_process_state_restorer(restore_ui_process_state);
    return true;
}();

}  // namespace
}  // namespace tarnwick::test
