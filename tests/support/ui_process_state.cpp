// Linked into the UI's test executables beside process_state.cpp: the UI's own process-wide
// settings (its clock, the repaint requests, the file picker, the sync seams and flags) are put
// back after each test as well.
#include "clock.h"
#include "gui/memory.h"
#include "gui/registry.h"
#include "gui/repaint.h"
#include "jobs/cloud_decision.h"
#include "platform/file_dialog.h"
#include "support/process_state.h"
#include "sync/flags.h"
#include "sync/sync.h"
#include "views/vault/cloud_decisions.h"

namespace tarnwick::test {
namespace {

void restore_ui_process_state() {
    app::testing::reset_clock();
    gui::testing::reset();
    gui::testing::reset_presses();
    gui::testing::set_block_release(nullptr);
    (void)platform::set_file_picker(nullptr);
    sync::testing::set_spawn_fails(false);
    jobs::testing::set_before_reopen_hook({});
    sync::FACTORY_RESET_RUNNING.store(false);
    sync::SYNC_FLAGS.remote_newer_format.store(0);
}

const bool kUiStateRestorer = [] {
    add_process_state_restorer(restore_ui_process_state);
    return true;
}();

}  // namespace
}  // namespace tarnwick::test
