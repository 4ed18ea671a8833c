#include "slot_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "json/pull.h"

namespace tarnwick {
namespace {

// Three hash values in all: every lookup walks a long run of occupied slots and compares every key
// whose hash bits match.
struct CrowdedHash {
    std::uint64_t operator()(const std::string& s) const noexcept { return (s.size() % 3) * 0x1'0000'0001ULL; }
};
// Equal low bits, so every key starts at the same slot, and distinct high bits, so the slots' hash
// bits alone tell most keys apart.
struct SameStartHash {
    std::uint64_t operator()(const std::string& s) const noexcept { return std::hash<std::string>{}(s) << 32; }
};

template <class Hash>
void check_positions_through_growth() {
    SlotIndex<std::string, Hash, 2> index;
    std::vector<std::string> keys;
    EXPECT_EQ(index.find(keys, "k0"), (SlotIndex<std::string, Hash, 2>::npos));
    constexpr std::size_t kKeys = 3000;
    for (std::size_t i = 0; i < kKeys; ++i) {
        const auto [pos, added] = index.find_or_add(keys, "k" + std::to_string(i));
        ASSERT_TRUE(added) << i;
        ASSERT_EQ(pos, i);
    }
    ASSERT_EQ(keys.size(), kKeys);
    for (std::size_t i = 0; i < kKeys; ++i) {
        const std::string key = "k" + std::to_string(i);
        EXPECT_EQ(index.find(keys, key), i);
        const auto [pos, added] = index.find_or_add(keys, key);
        EXPECT_FALSE(added) << i;
        EXPECT_EQ(pos, i);
    }
    EXPECT_EQ(keys.size(), kKeys);
    for (const char* absent : {"", "k", "k3000", "x12"})
        EXPECT_EQ(index.find(keys, absent), (SlotIndex<std::string, Hash, 2>::npos)) << absent;
}

TEST(SlotIndex, FindsEveryKeyAtItsPositionThroughGrowthWhateverTheHashSpread) {
    check_positions_through_growth<CrowdedHash>();
    check_positions_through_growth<SameStartHash>();
}

TEST(SlotIndex, ReservedAndCopiedIndexesAnswerAlike) {
    using Index = SlotIndex<std::string, SameStartHash, 1024, json::WipingAlloc<std::uint64_t>>;
    Index index;
    std::vector<std::string> keys;
    index.reserve(keys, 100);
    for (int i = 0; i < 100; ++i) index.find_or_add(keys, std::to_string(i));
    Index copy = index;
    std::vector<std::string> copied_keys = keys;
    index.find_or_add(keys, "only in the original");
    EXPECT_EQ(copy.find(copied_keys, "only in the original"), Index::npos);
    EXPECT_EQ(index.find(keys, "only in the original"), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(copy.find(copied_keys, std::to_string(i)), static_cast<std::size_t>(i));
}

}  // namespace
}  // namespace tarnwick
