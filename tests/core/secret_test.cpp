#include "secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "secret_internal.h"

namespace {

using tarnwick::SecretArenaScope;
using tarnwick::SecretBytes;
using tarnwick::SecretString;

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

// Buffers cut from a thread's arena behave as any others: they keep their bytes through growth and
// moves, outlive the scope, and may be released on another thread; a chunk whose buffers are all
// gone is handed out again holding nothing of theirs.
TEST(Secret, ArenaBuffersBehaveAsAnyOther) {
    const auto text = [](int i) {
        return "entry " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 40), 'x');
    };
    std::vector<SecretString> kept;
    {
        const SecretArenaScope arena;
        {
            const SecretArenaScope nested;
            for (int i = 0; i < 60'000; ++i) kept.push_back(tarnwick::secret_string(text(i)));
        }
        kept[7].append(std::string_view(" grown past its first size"));
        // Too large for the arena, and a large block: from their own places.
        kept.emplace_back(std::string(20'000, 'n').c_str(), 20'000);
        kept.emplace_back(std::string(2 * kMiB, 'l').c_str(), 2 * kMiB);
    }
    std::size_t wrong = 0;
    for (int i = 0; i < 60'000; ++i)
        wrong +=
            kept[static_cast<std::size_t>(i)].view() == text(i) + (i == 7 ? " grown past its first size" : "") ? 0 : 1;
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(kept[60'000].size(), 20'000u);
    EXPECT_EQ(kept[60'001].size(), 2 * kMiB);

    // Half released here, half on another thread.
    std::vector<SecretString> other(std::make_move_iterator(kept.begin() + 30'000),
                                    std::make_move_iterator(kept.end()));
    kept.resize(30'000);
    std::thread([moved = std::move(other)]() mutable { moved.clear(); }).join();
    kept.clear();

    // Only chunks can be looked at: where the platform has none the buffers come from malloc, whose
    // reused blocks hold its own bookkeeping and this test's unwiped temporaries.
    const SecretArenaScope again;
    std::vector<SecretBytes> fresh;
    std::size_t dirty = 0;
    std::size_t in_chunks = 0;
    for (int i = 0; i < 20'000; ++i) {
        SecretBytes& b = fresh.emplace_back();
        b.resize_for_overwrite(48);
        if (!tarnwick::detail::in_arena_chunk(b.data())) continue;
        ++in_chunks;
        dirty += static_cast<std::size_t>(std::count_if(b.begin(), b.end(), [](unsigned char c) { return c != 0; }));
    }
    EXPECT_EQ(dirty, 0u);
#if !defined(_WIN32)
    EXPECT_EQ(in_chunks, fresh.size());
#endif
}
