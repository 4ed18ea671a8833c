#include "gui/charmap.h"

#include <algorithm>
#include <array>
#include <vector>

#include "utf8.h"

namespace tarnwick::gui {
namespace {

constexpr std::size_t kSlotCount = kLastSlot - kFirstSlot + 1;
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
    secure_wipe(v.data(), v.capacity() * sizeof(T));
    v.clear();
}

void append_utf8(char32_t c, SecretString& out) {
    std::array<char, 4> b{};
    std::size_t n = 0;
    if (c < 0x80) {
        b[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
        b[n++] = static_cast<char>(0xC0 | (c >> 6));
        b[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        b[n++] = static_cast<char>(0xE0 | (c >> 12));
        b[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        b[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        b[n++] = static_cast<char>(0xF0 | (c >> 18));
        b[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        b[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        b[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    out.append(std::string_view(b.data(), n));
    secure_wipe(b.data(), b.size());
}

}  // namespace

bool needs_slot(char32_t c) { return c == 0 || c >= kTypedSlotMarker || (c >= kFirstSlot && c <= kLastSlot); }

std::optional<char16_t> slot_for(char32_t c) { return table().add(c); }

std::optional<char32_t> original_of(char32_t slot) {
    const Table& t = table();
    if (slot < kFirstSlot || slot - kFirstSlot >= t.by_slot.size()) return std::nullopt;
    return t.by_slot[slot - kFirstSlot].original;
}

std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    const std::size_t len = utf8::sequence_length(s, i);
    if (len == 0) {
        ++i;
        return std::nullopt;
    }
    auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    char32_t c = 0;
    switch (len) {
        case 1:
            c = byte(0);
            break;
        case 2:
            c = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
            break;
        case 3:
            c = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
            break;
        default:
            c = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
            break;
    }
    i += len;
    return c;
}

bool encode(std::string_view utf8, SecretString& out) {
    out.reserve(out.size() + utf8.size());
    bool complete = true;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t start = i;
        const auto c = next_code_point(utf8, i);
        const auto slot = c.has_value() && needs_slot(*c) ? slot_for(*c) : std::nullopt;
        if (slot.has_value()) {
            append_utf8(*slot, out);
        } else {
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

void forget_slots() {
    Table& t = table();
    if (t.by_slot.size() == kProgramSlots) return;
    wipe_vector(t.by_slot);
    wipe_vector(t.by_original);
    t.add_program_symbols();
    ++t.epoch;
}

std::uint64_t slot_epoch() { return table().epoch; }

}  // namespace tarnwick::gui
