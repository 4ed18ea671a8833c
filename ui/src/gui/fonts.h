// The program's fonts: the faces embedded at build time, and the system fallback fonts, a fixed
// table of operating-system font files merged behind the embedded ones, so entry text in CJK,
// Arabic, Hebrew and extended Latin scripts has glyphs. It owns the table, the path and size checks,
// the test build of each candidate and the bytes of every accepted font. It never searches for
// fonts, follows a link out of the font folder, or fails start-up. Which fonts and sizes the atlas
// holds is gui/glyphs' business.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

struct ImFont;
struct ImFontConfig;
struct ImFontAtlas;

namespace tarnwick::gui::fonts {

// Coverage groups: which scripts a font carries. A group-0 font also covers 1 to 4, a group-1
// font also covers 2 and 3; every other group covers only itself.
inline constexpr std::uint32_t kCoverageCjkCollection = 0;
inline constexpr std::uint32_t kCoverageChineseJapanese = 1;
inline constexpr std::uint32_t kCoverageSimplifiedChinese = 2;
inline constexpr std::uint32_t kCoverageJapanese = 3;
inline constexpr std::uint32_t kCoverageKorean = 4;
inline constexpr std::uint32_t kCoverageArabic = 5;
inline constexpr std::uint32_t kCoverageHebrew = 6;
inline constexpr std::uint32_t kCoverageRightToLeft = 7;
inline constexpr std::uint32_t kCoverageLatin = 8;
inline constexpr std::uint32_t kCoverageIndic = 9;

struct FontCandidate {
    std::string_view key;   // the font's name in the atlas (ImFontConfig::Name)
    std::string_view file;  // relative to the base directory
    std::uint32_t face_index = 0;
    std::uint32_t coverage = 0;
};

// One file may hold 1 to kMaxFileBytes bytes; all accepted fonts together at most kMaxTotalBytes.
inline constexpr std::uint64_t kMaxFileBytes = 37'748'736;   // 36 MiB
inline constexpr std::uint64_t kMaxTotalBytes = 67'108'864;  // 64 MiB

inline constexpr std::string_view kLogTarget = "Tarnwick::fonts";

// The faces built into the program: DejaVu Sans in two weights, DejaVu Sans Mono, and Symbola for
// the symbols and emoji those lack. Static data, alive for the whole process.
enum class EmbeddedFace { Sans, SansBold, Mono, Symbols };
std::span<const unsigned char> embedded_face(EmbeddedFace face);

// Merges the platform's table from the platform's font folder into the current ImGui context's
// atlas (see load_fonts). GUI thread, once, before the first frame.
void load_system_fonts();

// The procedure behind load_system_fonts, over any folder and table (tests point it at a
// temporary folder). Each accepted font is merged, in table order, into every font of atlas
// (ImGui's default font is added first when the atlas has none), so it only supplies glyphs those
// fonts lack, and is remembered as that atlas's system fonts for the fonts added later (see
// merge_system_fonts). With nothing accepted the atlas is left untouched. The atlas and every
// candidate are built with the FreeType builder, which reports bad font data as a failed build where
// ImGui's stb_truetype builder would assert. The merged sources take their glyph ranges from the
// font they are merged into, so they rasterise only what that font is built for.
void load_fonts(ImFontAtlas& atlas, const std::filesystem::path& base_dir, std::span<const FontCandidate> table);

// Adds config as ImGui's AddFont would, except that the atlas only borrows config.FontData (which
// must outlive it) instead of copying it: ImGui 1.86 copies every source's bytes, and the same
// file backs many fonts. A merged source (MergeMode) goes to config.DstFont when that is set.
ImFont* add_borrowed_font(ImFontAtlas& atlas, const ImFontConfig& config);

// Drops the record of the system fonts installed on atlas (their bytes stay): for a new atlas that
// may have taken a destroyed one's address, before anything is merged into it.
void forget_system_fonts(const ImFontAtlas& atlas);

// Merges the system fonts the last load_fonts accepted for atlas behind font, a font of atlas whose
// main source was just added: the same sources, size and tweak as load_fonts gives the fonts it
// finds. Nothing when load_fonts accepted none for this atlas.
void merge_system_fonts(ImFontAtlas& atlas, ImFont& font);

// The bytes of one font file under base_dir by the rules every candidate meets: inside the folder
// once links are resolved, a regular file of 1 to kMaxFileBytes bytes. None otherwise.
std::optional<std::vector<unsigned char>> read_font_inside(const std::filesystem::path& base_dir,
                                                           std::string_view file);

// Platform-dependent: the system font folder (none when it cannot be determined) and its table.
std::optional<std::filesystem::path> system_font_dir();
std::span<const FontCandidate> system_font_table();

}  // namespace tarnwick::gui::fonts
