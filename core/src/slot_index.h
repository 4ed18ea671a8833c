// An open-addressed index of positions into a key array that its owner keeps. A slot holds the
// position plus one in its low 32 bits (0: empty) and the high bits of the key's hash, so a lookup
// reads one or two adjacent slots and compares a key only when those bits match, where a
// node-based map misses the cache at every node of a chain and allocates one node per key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tarnwick {

// Hash: a callable from a key to 64 evenly spread bits. kMinSlots: a power of two. Every call
// passes the owner's key array, which holds exactly the keys indexed so far, in their positions.
// SlotAlloc: a wiping allocator where the keys are secret, since their hash bits tell of them.
template <class Key, class Hash, std::size_t kMinSlots, class SlotAlloc = std::allocator<std::uint64_t>>
class SlotIndex {
  public:
    // Positions take the low 32 bits, and zero marks an empty slot.
    static constexpr std::size_t kMaxKeys = 0xffff'fffeULL;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Room for n keys without a rebuild.
    template <class Keys>
    void reserve(const Keys& keys, std::size_t n) {
        if (n * 2 > slots_.size()) rebuild(keys, n * 2);
    }

    // The key's position, appending it to `keys` when it is not yet indexed, and whether it was.
    template <class Keys>
    std::pair<std::size_t, bool> find_or_add(Keys& keys, const Key& key) {
        return find_or_add(keys, key, hash(key));
    }

    // A caller adding many keys hashes each a few keys ahead of adding it and prefetches its slot,
    // so that the misses of a table bigger than the cache overlap instead of coming one per key. A
    // rebuild in between only wastes the prefetch: the hash still finds the slot.
    static std::uint64_t hash(const Key& key) { return Hash{}(key); }
    void prefetch(std::uint64_t h) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[h & mask_], 1);
    }
    // find_or_add with the key's hash(key) given.
    template <class Keys>
    std::pair<std::size_t, bool> find_or_add(Keys& keys, const Key& key, std::uint64_t h) {
        if ((keys.size() + 1) * 2 > slots_.size()) rebuild(keys, (keys.size() + 1) * 4);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0) {
                keys.push_back(key);
                slots_[i] = tag(h) | keys.size();
                return {keys.size() - 1, true};
            }
            const std::size_t pos = (slot & kPositionMask) - 1;
            if ((slot & ~kPositionMask) == tag(h) && keys[pos] == key) return {pos, false};
        }
    }

    // The key's position, or npos.
    template <class Keys>
    std::size_t find(const Keys& keys, const Key& key) const {
        if (slots_.empty()) return npos;
        const std::uint64_t h = Hash{}(key);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0) return npos;
            const std::size_t pos = (slot & kPositionMask) - 1;
            if ((slot & ~kPositionMask) == tag(h) && keys[pos] == key) return pos;
        }
    }

  private:
    static constexpr std::uint64_t kPositionMask = 0xffff'ffffULL;
    static_assert(kMinSlots >= 2 && (kMinSlots & (kMinSlots - 1)) == 0);
    static std::uint64_t tag(std::uint64_t h) { return h & ~kPositionMask; }

    using Slots = std::vector<std::uint64_t, SlotAlloc>;

    template <class Keys>
    void rebuild(const Keys& keys, std::size_t at_least) {
        std::size_t n = kMinSlots;
        while (n < at_least) n *= 2;
        Slots fresh(n, 0);
        const std::size_t mask = n - 1;
        for (std::size_t pos = 0; pos < keys.size(); ++pos) {
            const std::uint64_t h = Hash{}(keys[pos]);
            std::size_t i = h & mask;
            while (fresh[i] != 0) i = (i + 1) & mask;
            fresh[i] = tag(h) | (pos + 1);
        }
        slots_ = std::move(fresh);
        mask_ = mask;
    }

    Slots slots_;
    std::size_t mask_ = 0;
};

}  // namespace tarnwick
