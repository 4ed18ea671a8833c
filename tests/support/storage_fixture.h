// A temporary home for the storage tests that re-key, upgrade or stage vaults: the session's key
// parameters and the retained pre-upgrade key are forgotten before and after each test, since
// both are process-wide and would leak from one test into the next.
#pragma once

#include <filesystem>

#include "core/paths.h"
#include "fsutil.h"
#include "storage/kdf.h"
#include "storage/pre_upgrade_key.h"
#include "support/local_env.h"

namespace tarnwick::test {

class StorageTest : public LocalEnvTest {
  protected:
    void SetUp() override {
        LocalEnvTest::SetUp();
        forget_process_keys();
    }
    void TearDown() override {
        fsutil::testing::clear_faults();
        forget_process_keys();
        LocalEnvTest::TearDown();
    }

    std::filesystem::path dir() const { return user_data_path(); }
    std::filesystem::path vault_path() const { return dir() / core::kLocalVaultFile; }

  private:
    static void forget_process_keys() {
        storage::testing::forget_session_kdf();
        storage::clear_pre_upgrade_key();
    }
};

}  // namespace tarnwick::test
