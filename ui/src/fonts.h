// System fallback fonts: a fixed table of operating-system font files merged behind the GUI's
// built-in font, so entry text in CJK, Arabic, Hebrew and extended Latin scripts has glyphs.
// It owns the table, the path and size checks and the test build of each candidate. It never
// searches for fonts, follows a link out of the font folder, or fails start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

struct ImFontAtlas;

namespace tarnwick::fonts {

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
inline constexpr std::uint64_t kMaxFileBytes = 37'748'736;  // 36 MiB
inline constexpr std::uint64_t kMaxTotalBytes = 67'108'864;  // 64 MiB

inline constexpr std::string_view kLogTarget = "Tarnwick::fonts";

// Merges the platform's table from the platform's font folder into the current ImGui context's
// atlas (see load_fonts). GUI thread, once, before the first frame.
void load_system_fonts();

// The procedure behind load_system_fonts, over any folder and table (tests point it at a
// temporary folder). Each accepted font is merged, in table order, into the last font of atlas
// (ImGui's default font is added first when the atlas has none), so it only supplies glyphs that
// font lacks. With nothing accepted the atlas is left untouched. The atlas and every candidate
// are built with the FreeType builder, which reports bad font data as a failed build where
// ImGui's stb_truetype builder would assert.
void load_fonts(ImFontAtlas& atlas, const std::filesystem::path& base_dir, std::span<const FontCandidate> table);

// The bytes of one font file under base_dir by the rules every candidate meets: inside the folder
// once links are resolved, a regular file of 1 to kMaxFileBytes bytes. None otherwise.
std::optional<std::vector<unsigned char>> read_font_inside(const std::filesystem::path& base_dir,
                                                           std::string_view file);

// Platform-dependent: the system font folder (none when it cannot be determined) and its table.
std::optional<std::filesystem::path> system_font_dir();
std::span<const FontCandidate> system_font_table();

}  // namespace tarnwick::fonts
