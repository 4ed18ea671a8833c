// Linked into every test executable (tests/CMakeLists.txt): after each test, every process-wide
// setting a test may change is put back as the process started with it, so that no case sees what
// an earlier one left and any subset of an executable passes in any order in one process (ctest
// runs each suite in a process of its own; a developer running the executable whole, filtered or
// with --gtest_shuffle does not). A fixture still restores what it set; this catches what it
// forgets, and a failing case that never reached its own clean-up.
#include "support/process_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "browser.h"
#include "clipboard.h"
#include "core/attempts.h"
#include "core/audit_log.h"
#include "drive/client.h"
#include "drive/http.h"
#include "drive/oauth.h"
#include "drive/paths.h"
#include "drive/settings.h"
#include "drive/token_cache.h"
#include "fsutil.h"
#include "hardening.h"
#include "import/csv.h"
#include "storage/kdf.h"
#include "storage/passphrase_change.h"
#include "storage/upload.h"
#include "vault.h"

namespace tarnwick::test {
namespace {

std::vector<void (*)()>& restorers() {
    static std::vector<void (*)()> all;
    return all;
}

void restore_core_process_state() {
    // First the workers a case left running: they may be using what is reset below.
    (void)hardening::testing::wait_for_spawned_bodies(std::chrono::seconds(120));
    storage::testing::forget_session_kdf();
    core::reset_failed_decryptions();
    vault::testing::reset_clock();
    drive::testing::set_clock({});
    core::testing::set_audit_clock({});
    drive::testing::set_request_timeout_cap(std::chrono::milliseconds(0));
    drive::testing::set_after_token_answer({});
    drive::testing::set_before_rekey_write({});
    drive::clear_google_override();
    drive::clear_data_dir_override();
    drive::testing::clear_executable_path();
    storage::testing::set_rekey_hook({});
    storage::testing::set_after_upload_hook({});
    import::testing::set_after_size_check({});
    fsutil::testing::clear_faults();
    browser::testing::set_launcher({});
    hardening::testing::reset();
    if (!hardening::screen_capture_protection()) hardening::set_screen_capture_protection(true);
    clipboard::testing::reset();
#if defined(_WIN32)
    drive::testing::clear_roaming_app_data();
#endif
}

class RestoreProcessState : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        restore_core_process_state();
        for (void (*restore)() : restorers()) restore();
    }
};

// Before main: GoogleTest keeps listeners appended before InitGoogleTest.
const bool kProcessStateListener = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new RestoreProcessState);
    return true;
}();

}  // namespace

void add_process_state_restorer(void (*restore)()) { restorers().push_back(restore); }

}  // namespace tarnwick::test
