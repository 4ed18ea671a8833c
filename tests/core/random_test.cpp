#include "random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tarnwick::random {
namespace {

using Bytes = std::array<unsigned char, 24>;

Bytes draw() {
    Bytes b{};
    fill(b);
    return b;
}

// Within a batch and without one, every request gets bytes no other request got, whatever its
// size; nested scopes share one store.
TEST(Random, BatchedBytesAreNeverHandedOutTwice) {
    std::set<Bytes> seen;
    const auto draw_many = [&seen](int n) {
        for (int i = 0; i < n; ++i) EXPECT_TRUE(seen.insert(draw()).second);
    };
    draw_many(100);
    {
        const BatchScope batch;
        draw_many(2000);
        {
            const BatchScope nested;
            draw_many(100);
            std::vector<unsigned char> large(8192);
            fill(large);
            EXPECT_NE(std::count(large.begin(), large.end(), 0), 8192);
        }
        draw_many(100);
    }
    draw_many(100);
}

#if !defined(_WIN32)
// A child forked with a store filled must not hand out what its parent hands out next.
TEST(Random, AForkedChildDrawsOtherBytesThanItsParent) {
    const BatchScope batch;
    (void)draw();  // the store is filled
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const Bytes b = draw();
        const ssize_t n = ::write(pipe_fds[1], b.data(), b.size());
        ::_exit(n == static_cast<ssize_t>(b.size()) ? 0 : 1);
    }
    const Bytes mine = draw();
    Bytes theirs{};
    ASSERT_EQ(::read(pipe_fds[0], theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_NE(mine, theirs);
}
#endif

}  // namespace
}  // namespace tarnwick::random
