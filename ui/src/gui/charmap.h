// The reversible mapping between the program's UTF-8 text and the 16-bit characters Debian's
// ImGui holds: each character it cannot hold as itself gets one private-use "slot" for as long as
// the table lives, so one user character stays one edit character. It owns the table and the two
// conversions; it never draws, and never changes a text that leaves through decode().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "secret.h"

namespace tarnwick::gui {

// The slots: the Basic Multilingual Plane's private-use area, 6400 code points. Because the
// private-use characters themselves are carried in slots, every code point of this range that
// ImGui holds means "look it up".
inline constexpr char32_t kFirstSlot = 0xE000;
inline constexpr char32_t kLastSlot = 0xF8FF;

// The program's own symbols above U+FFFF. They hold the first four slots from start-up, so widget
// ids derived from labels that carry them never change.
inline constexpr std::string_view kLockSymbol = "\U0001F512";
inline constexpr std::string_view kEyeSymbol = "\U0001F441";
inline constexpr std::string_view kSearchSymbol = "\U0001F50D";
inline constexpr std::string_view kClipboardSymbol = "\U0001F4CB";
inline constexpr std::size_t kProgramSlots = 4;

// Stands in for a typed slot on its way through ImGui's input queue, whose keyboard filter drops
// private-use characters (gui/text.cpp swaps the slot back in). Text never carries it raw.
inline constexpr char32_t kTypedSlotMarker = 0xFFFF;

// True for the characters ImGui cannot carry as themselves: those above U+FFFF (it turns them into
// U+FFFD), the private-use characters the slots are taken from, U+0000 (it ends ImGui's C strings,
// so everything after it would be lost) and kTypedSlotMarker.
bool needs_slot(char32_t c);

// The slot standing for c, given on first use; none once all slots are taken. GUI thread only,
// like everything below.
std::optional<char16_t> slot_for(char32_t c);

// The character a slot stands for; none for a code point that is no assigned slot.
std::optional<char32_t> original_of(char32_t slot);

// The edit form of utf8, appended to out: every character that needs a slot replaced by its slot,
// everything else byte for byte (malformed bytes too; the program's texts are UTF-8). False when
// some character could get no slot: it is then left as it was, and the text must not be edited.
[[nodiscard]] bool encode(std::string_view utf8, SecretString& out);

// The inverse of encode, appended to out: decode(encode(t)) == t for every text t.
void decode(std::string_view edit, SecretString& out);

struct SlotEntry {
    char16_t slot = 0;
    char32_t original = 0;
};
// Every assigned slot in slot order; the program's symbols come first.
std::span<const SlotEntry> slots();

// The characters from U+0080 to U+FFFF that encode has met (program text, vault text, typed and
// pasted text alike), each once, in first-met order: the font atlas rasterises these on demand.
std::span<const char16_t> met_characters();

// Counts the characters of a text that is shown without going through encode (one that needs no
// slot) as met, so that the atlas draws them too.
void note_characters(std::string_view utf8);

// Forgets (and wipes) every slot but the program's symbols, and the met characters: both are a
// trace of which characters were shown or typed, so they go with the rest of the GUI memory. Only
// between frames, when no text in ImGui still holds one of those slots.
void forget_slots();

// Changes each time forget_slots drops slots or met characters, so whoever keeps per-slot or
// per-character data can tell.
std::uint64_t slot_epoch();

// The next code point of s at i, advancing i past it; a malformed byte comes back as none, and i
// moves past that one byte.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);

}  // namespace tarnwick::gui
