/*
 * Starts small shell scripts as child processes and checks what the caller sees: a refusal when
 * the system cannot execute the program, otherwise the piped streams and the exit result. The
 * fixture writes the scripts into a temporary folder and makes that folder the whole PATH, so a
 * program name can resolve only to a script from the test. Callers close the child's input, read
 * its output to the end and then wait for it.
 */
#include "subprocess.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/local_env.h"

namespace tarnwick::subprocess {
namespace {

namespace fs = std::filesystem;

// A PATH holding only a temporary folder of programs written by the test.
class Subprocess : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test::make_temp_dir("subprocess");
        // getenv returns null for an unset variable, and a std::string must not be built from
        // null, so an unset PATH is saved as empty text.
        saved_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
        ::setenv("PATH", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        fs::remove_all(dir_);
    }
    void write_program(const std::string& name, const std::string& body) {
        const fs::path p = dir_ / name;
        // The unnamed stream closes the file at the end of this statement. A file still open for
        // writing could not be executed.
        std::ofstream(p) << body;
        fs::permissions(p, fs::perms::owner_all);
    }

    fs::path dir_;
    std::string saved_path_;
};

// Both files are executable and found on PATH, so the failure comes from the execution itself. A
// fallback that hands unknown files to a shell would run the first one and break this test.
TEST_F(Subprocess, StartRefusesAProgramTheSystemCannotExecute) {
    struct Case {
        const char* what;
        const char* body;
    };
    const Case cases[] = {
        {"no interpreter line and not a binary", "echo started\n"},
        {"an interpreter that does not exist", "#!/nonexistent/interpreter\necho started\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_program("helper", c.body);
        EXPECT_FALSE(start("helper", {}, Stdio::Null, Stdio::Null).has_value());
    }
}

TEST_F(Subprocess, PipedStreamsReachTheChildAndItsExitStatusIsReported) {
    // Uses absolute paths because PATH no longer contains the system's programs. cat copies the
    // input until it ends; only then do the argument and the exit status follow.
    write_program("echoer", "#!/bin/sh\n/bin/cat\necho \"$1\"\nexit \"$2\"\n");
    for (const char* status : {"0", "3"}) {
        SCOPED_TRACE(status);
        const std::vector<std::string> args{"tail", status};
        auto child = start("echoer", args, Stdio::Pipe, Stdio::Pipe);
        ASSERT_TRUE(child.has_value());
        // The close that follows is what ends cat's input. Without it the child would go on
        // waiting and the read loop below would not finish.
        ASSERT_EQ(::write(child->stdin_fd, "head\n", 5), 5);
        ::close(child->stdin_fd);
        std::string got;
        char buf[64];
        for (ssize_t n; (n = ::read(child->stdout_fd, buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
        ::close(child->stdout_fd);
        EXPECT_EQ(got, "head\ntail\n");
        // wait() reports success or failure, not the number: status 0 gives true and 3 gives
        // false.
        EXPECT_EQ(wait(child->pid), std::optional<bool>(std::string_view(status) == "0"));
    }
}

}  // namespace
}  // namespace tarnwick::subprocess
