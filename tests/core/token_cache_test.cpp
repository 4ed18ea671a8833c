#include "drive/token_cache.h"

#include <gtest/gtest.h>

#include "drive/paths.h"
#include "support/local_env.h"

namespace tarnwick::drive {
namespace {

namespace fs = std::filesystem;

class TokenCache : public test::LocalEnvTest {};

TEST_F(TokenCache, DeletionRaisesTheGenerationAndRemovesTheFile) {
    // A fresh process: the generation is process-wide.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (token_cache_generation() != 1) exit_child(1);
            fs::create_directories(user_data_path());
            test::put_file(token_cache_path(), "sealed tokens");
            test::put_file(user_data_path() / kLocalVaultFile, "vault");
            delete_token_cache();
            if (token_cache_generation() != 2 || fs::exists(token_cache_path())) exit_child(2);
            if (test::read_file(user_data_path() / kLocalVaultFile) != "vault") exit_child(3);
            // Nothing to delete still counts: callers compare generations, not files.
            delete_token_cache();
            if (token_cache_generation() != 3) exit_child(4);
            reset_token_cache_flag();
            set_data_dir_override(root_ / "stick");
            clear_data_dir_override();
            if (token_cache_generation() != 3) exit_child(5);
            exit_child(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnwick::drive
