/*
 * Swaps each character ImGui cannot carry for a private-use code point, and back again. encode
 * walks the text with next_code_point, takes slots from a shared table and records the other
 * non-ASCII characters as met; decode looks slots up in the same table. Both stores are
 * process-wide and unlocked. Edit text is only meaningful while its slots live: after forget_slots
 * an old slot may decode to itself or to a different character.
 */
#include "gui/charmap.h"

#include <algorithm>
#include <array>
#include <vector>

#include "utf8.h"

namespace tarnwick::gui {
namespace {

constexpr std::size_t kSlotCount = kLastSlot - kFirstSlot + 1;
// The order fixes the slots: the first symbol gets 0xE000, the fourth 0xE003. The count must match
// kProgramSlots, which forget_slots compares against.
constexpr std::array<char32_t, kProgramSlots> kProgramSymbols = {0x1F512, 0x1F441, 0x1F50D, 0x1F4CB};

struct ByOriginal {
    char32_t original;
    char16_t slot;
};

// Two views of one table: by slot for decoding (dense, in assignment order) and sorted by
// character for encoding, so neither direction scans.
struct Table {
    std::vector<SlotEntry> by_slot;
    std::vector<ByOriginal> by_original;
    std::uint64_t epoch = 0;

    Table() { add_program_symbols(); }

    void add_program_symbols() {
        for (char32_t c : kProgramSymbols) add(c);
    }

    // The position in by_original where c is or would be.
    std::vector<ByOriginal>::iterator find(char32_t c) {
        return std::lower_bound(by_original.begin(), by_original.end(), c,
                                [](const ByOriginal& e, char32_t v) { return e.original < v; });
    }

    // Returns the existing slot for a known character, otherwise the next free one. Slots are
    // handed out by table size, so with the four program symbols in place the first user character
    // gets 0xE004. Entries are never removed singly, which keeps slot minus kFirstSlot equal to
    // the index in by_slot.
    std::optional<char16_t> add(char32_t c) {
        const auto at = find(c);
        if (at != by_original.end() && at->original == c) return at->slot;
        if (by_slot.size() == kSlotCount) return std::nullopt;
        const auto slot = static_cast<char16_t>(kFirstSlot + by_slot.size());
        by_slot.push_back(SlotEntry{slot, c});
        by_original.insert(at, ByOriginal{c, slot});
        return slot;
    }
};

Table& table() {
    static Table t;
    return t;
}

template <class T>
void wipe_vector(std::vector<T>& v) {
    // Wipes the whole capacity, not just the size, because clear() keeps the allocation.
    secure_wipe(v.data(), v.capacity() * sizeof(T));
    v.clear();
}

void append_utf8(char32_t c, SecretString& out) {
    char b[4];
    const std::size_t n = utf8::encode(c, b);
    out.append(std::string_view(b, n));
    secure_wipe(b, sizeof b);
}

// The characters encode has met that the atlas may have to draw on demand: one bit per BMP code
// point for the test, and the same characters in first-met order for whoever reads them.
struct Met {
    std::array<std::uint64_t, 0x10000 / 64> seen{};
    std::vector<char16_t> order;

    // Room for every BMP character up front: a vector that grows frees its old block unwiped.
    Met() { order.reserve(0x10000); }

    void note(char32_t c) {
        if (c < 0x80 || c > 0xFFFF) return;
        // U+00E9 is 233, so it lands in word 3 (233 / 64) at bit 41 (233 % 64).
        std::uint64_t& word = seen[c / 64];
        const std::uint64_t bit = std::uint64_t{1} << (c % 64);
        if ((word & bit) != 0) return;
        word |= bit;
        order.push_back(static_cast<char16_t>(c));
    }
    void forget() {
        // Bitmap and list must be emptied together: a bit left set would keep its character from
        // being listed again.
        secure_wipe(seen.data(), sizeof(seen));
        wipe_vector(order);
    }
};

Met& met() {
    static Met m;
    return m;
}

}  // namespace

bool needs_slot(char32_t c) { return c == 0 || c >= kTypedSlotMarker || (c >= kFirstSlot && c <= kLastSlot); }

std::optional<char16_t> slot_for(char32_t c) { return table().add(c); }

std::optional<char32_t> original_of(char32_t slot) {
    const Table& t = table();
    // The lower bound is tested first because the subtraction is unsigned and would wrap. With
    // four slots assigned, 0xE003 gives index 3 and 0xE004 gives none.
    if (slot < kFirstSlot || slot - kFirstSlot >= t.by_slot.size()) return std::nullopt;
    return t.by_slot[slot - kFirstSlot].original;
}

std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    const std::size_t len = utf8::sequence_length(s, i);
    if (len == 0) {
        ++i;
        return std::nullopt;
    }
    const char32_t c = utf8::decode(s, i, len);
    i += len;
    return c;
}

bool encode(std::string_view utf8, SecretString& out) {
    out.reserve(out.size() + utf8.size());
    bool complete = true;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t start = i;
        const auto c = next_code_point(utf8, i);
        if (c.has_value() && !needs_slot(*c)) met().note(*c);
        const auto slot = c.has_value() && needs_slot(*c) ? slot_for(*c) : std::nullopt;
        if (slot.has_value()) {
            append_utf8(*slot, out);
        } else {
            // Reached without a slot for three reasons: malformed bytes, a character that needs
            // none, or a full table. Only the last makes the result incomplete.
            if (c.has_value() && needs_slot(*c)) complete = false;
            out.append(utf8.substr(start, i - start));
        }
    }
    return complete;
}

void decode(std::string_view edit, SecretString& out) {
    out.reserve(out.size() + edit.size());
    for (std::size_t i = 0; i < edit.size();) {
        const std::size_t start = i;
        const auto c = next_code_point(edit, i);
        const auto original = c.has_value() ? original_of(*c) : std::nullopt;
        if (original.has_value()) {
            append_utf8(*original, out);
        } else {
            out.append(edit.substr(start, i - start));
        }
    }
}

std::span<const SlotEntry> slots() { return table().by_slot; }

// The buffer is reserved at full size, so noting more characters never moves it; a span taken
// earlier just misses them.
std::span<const char16_t> met_characters() { return met().order; }

void note_characters(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size();) {
        if (static_cast<unsigned char>(utf8[i]) < 0x80) {
            ++i;
            continue;
        }
        const auto c = next_code_point(utf8, i);
        if (c.has_value() && !needs_slot(*c)) met().note(*c);
    }
}

void forget_slots() {
    Table& t = table();
    // With nothing to drop the epoch stays put, which spares its readers needless work.
    if (t.by_slot.size() == kProgramSlots && met().order.empty()) return;
    met().forget();
    wipe_vector(t.by_slot);
    wipe_vector(t.by_original);
    // Must follow both wipes, so that the symbols get their original slots back.
    t.add_program_symbols();
    ++t.epoch;
}

std::uint64_t slot_epoch() { return table().epoch; }

}  // namespace tarnwick::gui
