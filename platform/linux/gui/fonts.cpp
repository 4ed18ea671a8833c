// Linux body of the system font folder and table.
#include "gui/fonts.h"

#include <array>

namespace tarnwick::gui::fonts {

namespace {

// Paths are relative, laid out to sit under the folder system_font_dir returns. An _alt row names
// the same font file in another directory layout: DejaVuSans.ttf is listed under truetype/dejavu
// and again under TTF. Keep the 11 equal to the row count: an extra row does not compile, but a
// missing one leaves a default entry at the end.
constexpr std::array<FontCandidate, 11> kLinuxTable = {{
    {"sys_cjk_noto_ttc", "opentype/noto/NotoSansCJK-Regular.ttc", 0, kCoverageCjkCollection},
    {"sys_cjk_noto_ttc_alt", "noto-cjk/NotoSansCJK-Regular.ttc", 0, kCoverageCjkCollection},
    {"sys_cjk_noto_jp", "opentype/noto/NotoSansCJKjp-Regular.otf", 0, kCoverageJapanese},
    {"sys_cjk_noto_sc", "opentype/noto/NotoSansCJKsc-Regular.otf", 0, kCoverageSimplifiedChinese},
    {"sys_cjk_noto_kr", "opentype/noto/NotoSansCJKkr-Regular.otf", 0, kCoverageKorean},
    {"sys_arabic_noto", "truetype/noto/NotoSansArabic-Regular.ttf", 0, kCoverageArabic},
    {"sys_arabic_noto_alt", "noto/NotoSansArabic-Regular.ttf", 0, kCoverageArabic},
    {"sys_hebrew_noto", "truetype/noto/NotoSansHebrew-Regular.ttf", 0, kCoverageHebrew},
    {"sys_hebrew_noto_alt", "noto/NotoSansHebrew-Regular.ttf", 0, kCoverageHebrew},
    {"sys_dejavu", "truetype/dejavu/DejaVuSans.ttf", 0, kCoverageLatin},
    {"sys_dejavu_alt", "TTF/DejaVuSans.ttf", 0, kCoverageLatin},
}};

}  // namespace

// Returned without checking that the directory exists.
std::optional<std::filesystem::path> system_font_dir() { return std::filesystem::path("/usr/share/fonts"); }

// The span views an array with static storage, so it never dangles.
std::span<const FontCandidate> system_font_table() { return kLinuxTable; }

}  // namespace tarnwick::gui::fonts
