// The Windows table of system fallback fonts, below the system Windows directory's Fonts folder,
// walked in this order by the common loader (ui/src/fonts.h).
#pragma once

#include <array>
#include <optional>
#include <string>

#include "gui/fonts.h"

namespace tarnwick::gui::fonts::windows {

inline constexpr std::array<FontCandidate, 7> kFontCandidates = {{
    {"sys_cjk_msyh", "msyh.ttc", 0, kCoverageSimplifiedChinese},
    {"sys_jp_yugothm", "YuGothM.ttc", 0, kCoverageJapanese},
    {"sys_jp_meiryo", "meiryo.ttc", 0, kCoverageJapanese},
    {"sys_kr_malgun", "malgun.ttf", 0, kCoverageKorean},
    {"sys_rtl_segoeui", "segoeui.ttf", 0, kCoverageRightToLeft},
    {"sys_rtl_tahoma", "tahoma.ttf", 0, kCoverageRightToLeft},
    {"sys_indic_nirmala", "Nirmala.ttf", 0, kCoverageIndic},
}};

// The Fonts folder of the system Windows directory, as UTF-8 text joined with a backslash; none
// when the directory is missing, longer than 4096 units, not text, or not of the form X:\...
std::optional<std::string> fonts_folder();

}  // namespace tarnwick::gui::fonts::windows
