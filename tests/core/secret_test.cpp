#include "secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

namespace {

using tarnwick::SecretBytes;

constexpr std::size_t kMiB = std::size_t{1} << 20;

unsigned char pattern_at(std::size_t i) { return static_cast<unsigned char>(i * 31 + 7); }

}  // namespace

// Growth crosses from the small-buffer allocator to the large blocks and then from one large block
// to a bigger one; every step must carry the bytes over.
TEST(Secret, BufferKeepsItsBytesWhileGrowingThroughLargeBlocks) {
    SecretBytes b;
    const std::size_t total = 5 * kMiB + 17;
    for (std::size_t i = 0; i < total; ++i) {
        const unsigned char c = pattern_at(i);
        b.append(&c, 1);
    }
    ASSERT_EQ(b.size(), total);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < total; ++i) wrong += b[i] != pattern_at(i) ? 1 : 0;
    EXPECT_EQ(wrong, 0u);
}

// Large blocks are kept for reuse after release; a block handed out again must not show what its
// last holder wrote, whichever way that holder let it go.
TEST(Secret, ReusedLargeBlockShowsNothingOfItsLastHolder) {
    struct Case {
        const char* name;
        void (*let_go)(SecretBytes&);
    };
    const Case cases[] = {
        {"destroyed", [](SecretBytes& b) { b = SecretBytes(); }},
        {"grown out of", [](SecretBytes& b) { b.reserve(b.capacity() * 3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t size = 3 * kMiB;
        {
            SecretBytes held;
            held.resize(size);
            std::fill(held.begin(), held.end(), 0x5A);
            c.let_go(held);
        }
        SecretBytes next;
        next.resize_for_overwrite(size);
        EXPECT_EQ(std::count(next.begin(), next.end(), 0), static_cast<std::ptrdiff_t>(size));
    }
}

TEST(Secret, ResizeForOverwriteKeepsTheBytesAlreadyThere) {
    SecretBytes b;
    b.append(std::string_view("kept"));
    b.resize_for_overwrite(2 * kMiB);
    ASSERT_EQ(b.size(), 2 * kMiB);
    EXPECT_EQ(b.view().substr(0, 4), "kept");
    b.resize_for_overwrite(2);
    EXPECT_EQ(b.view(), "ke");
}
