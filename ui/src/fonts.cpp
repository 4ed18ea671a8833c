#include "fonts.h"

#include <imgui.h>
#include <imgui_freetype.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "fsutil.h"
#include "log.h"

namespace tarnwick::fonts {
namespace {

namespace fs = std::filesystem;

// ImGui's built-in font is 13 px at one pixel per point; fallbacks are drawn at the same size
// (tweak scale 1.0), and the probe renders at that size too.
constexpr float kProbeSizePixels = 13.0F;
constexpr int kProbeTextureWidth = 1024;
constexpr float kTweakScale = 1.0F;
constexpr float kTweakYOffsetFactor = 0.0F;
constexpr float kTweakYOffset = 0.0F;
// Lifts fallback glyphs by a thirtieth of their size so their baseline meets the built-in font's.
constexpr float kTweakBaselineOffsetFactor = -0.0333F;

// ImGui 1.86 rasterises a fixed list of code points up front (no lazy glyphs), and its
// characters are 16-bit, so each coverage group names the BMP blocks its fonts are loaded for.
// The CJK lists leave out the rare Extension A and compatibility ideographs: a full collection
// already fills a 4096-pixel-wide atlas with the common blocks.
constexpr ImWchar kRangesCjkCollection[] = {
    0x3000, 0x30FF,  // CJK punctuation, Hiragana, Katakana
    0x3130, 0x318F,  // Hangul compatibility Jamo
    0x31F0, 0x31FF,  // Katakana phonetic extensions
    0x4E00, 0x9FFF,  // CJK unified ideographs
    0xAC00, 0xD7A3,  // Hangul syllables
    0xFF00, 0xFFEF,  // half- and full-width forms
    0,
};
constexpr ImWchar kRangesChineseJapanese[] = {
    0x3000, 0x30FF, 0x31F0, 0x31FF, 0x4E00, 0x9FFF, 0xFF00, 0xFFEF, 0,
};
constexpr ImWchar kRangesKorean[] = {
    0x1100, 0x11FF,  // Hangul Jamo
    0x3000, 0x303F,  // CJK punctuation
    0x3130, 0x318F, 0xAC00, 0xD7A3, 0xFF00, 0xFFEF, 0,
};
constexpr ImWchar kRangesArabic[] = {
    0x0600, 0x06FF, 0x0750, 0x077F, 0x08A0, 0x08FF, 0xFB50, 0xFDFF, 0xFE70, 0xFEFF, 0,
};
constexpr ImWchar kRangesHebrew[] = {
    0x0590, 0x05FF, 0xFB1D, 0xFB4F, 0,
};
constexpr ImWchar kRangesRightToLeft[] = {
    0x0590, 0x05FF, 0x0600, 0x06FF, 0x0750, 0x077F, 0x08A0, 0x08FF, 0xFB1D, 0xFDFF, 0xFE70, 0xFEFF, 0,
};
constexpr ImWchar kRangesLatin[] = {
    0x0020, 0x02FF,  // Latin-1, Latin Extended-A/B, IPA, spacing modifiers
    0x0370, 0x03FF,  // Greek
    0x0400, 0x052F,  // Cyrillic
    0x1E00, 0x1FFF,  // Latin Extended Additional, Greek Extended
    0x2000, 0x206F,  // general punctuation
    0x20A0, 0x20CF,  // currency
    0x2100, 0x23FF,  // letterlike, number forms, arrows, mathematical, technical
    0x2460, 0x27BF,  // enclosed, box drawing, shapes, symbols, dingbats
    0xFB00, 0xFB06,  // Latin ligatures
    0xFFFD, 0xFFFD, 0,
};
constexpr ImWchar kRangesIndic[] = {
    0x0900,
    0x0DFF,
    0,
};

// Null means ImGui's default (Basic Latin and Latin-1) for a group this build does not know.
const ImWchar* glyph_ranges(std::uint32_t coverage) {
    switch (coverage) {
        case kCoverageCjkCollection:
            return kRangesCjkCollection;
        case kCoverageChineseJapanese:
        case kCoverageSimplifiedChinese:
        case kCoverageJapanese:
            return kRangesChineseJapanese;
        case kCoverageKorean:
            return kRangesKorean;
        case kCoverageArabic:
            return kRangesArabic;
        case kCoverageHebrew:
            return kRangesHebrew;
        case kCoverageRightToLeft:
            return kRangesRightToLeft;
        case kCoverageLatin:
            return kRangesLatin;
        case kCoverageIndic:
            return kRangesIndic;
        default:
            return nullptr;
    }
}

void cover(std::vector<std::uint32_t>& covered, std::uint32_t coverage) {
    covered.push_back(coverage);
    if (coverage == kCoverageCjkCollection) {
        covered.insert(covered.end(),
                       {kCoverageChineseJapanese, kCoverageSimplifiedChinese, kCoverageJapanese, kCoverageKorean});
    } else if (coverage == kCoverageChineseJapanese) {
        covered.insert(covered.end(), {kCoverageSimplifiedChinese, kCoverageJapanese});
    }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Compares whole components, so "/usr/share/fonts-evil" is not inside "/usr/share/fonts".
bool lies_inside(const fs::path& dir, const fs::path& path) {
    auto p = path.begin();
    for (const fs::path& component : dir) {
        if (p == path.end() || *p != component) return false;
        ++p;
    }
    return p != path.end();
}

// The candidate's canonical path, when it exists and lies inside the canonical base directory.
// Canonicalising both sides is what stops a link (anywhere along the path) leading out of it.
std::optional<fs::path> resolve_inside(const fs::path& base_dir, std::string_view file) {
    std::error_code ec;
    const fs::path base = fs::canonical(base_dir, ec);
    if (ec) return std::nullopt;
    const fs::path path = fs::canonical(base_dir / fs::path(file), ec);
    if (ec) return std::nullopt;
    if (!lies_inside(base, path)) return std::nullopt;
    return path;
}

// The whole file, when it is a regular file of 1 to kMaxFileBytes bytes both by its size and by
// what could be read: a file that grows while being read is caught by the read limit.
std::optional<std::vector<unsigned char>> read_font_file(const fs::path& path) {
    auto bytes = fsutil::read_file(path, kMaxFileBytes);
    if (!bytes.has_value() || bytes->empty()) return std::nullopt;
    return std::vector<unsigned char>(bytes->begin(), bytes->end());
}

void set_name(ImFontConfig& config, std::string_view name) {
    const std::size_t n = std::min(name.size(), sizeof(config.Name) - 1);
    std::memcpy(config.Name, name.data(), n);
    config.Name[n] = '\0';
}

// Builds a throw-away atlas holding only this font with the glyphs the real atlas will ask of
// it. The FreeType builder turns data it cannot parse into a failed build; stb_truetype would
// assert, which is why the probe never uses ImGui's default builder.
bool probe_builds(std::vector<unsigned char>& bytes, const FontCandidate& row) {
    ImFontAtlas probe;
    probe.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    probe.TexDesiredWidth = kProbeTextureWidth;
    ImFontConfig config;
    config.FontData = bytes.data();
    config.FontDataSize = static_cast<int>(bytes.size());
    config.FontDataOwnedByAtlas = false;
    config.FontNo = static_cast<int>(row.face_index);
    config.SizePixels = kProbeSizePixels;
    config.GlyphRanges = glyph_ranges(row.coverage);
    set_name(config, "probe");
    probe.AddFont(&config);
    return probe.Build();
}

struct AcceptedFont {
    const FontCandidate* row = nullptr;
    std::vector<unsigned char> bytes;
};

// The size every fallback is drawn at: that of the font it is merged into.
float merge_target_size(const ImFontAtlas& atlas) {
    for (int i = atlas.ConfigData.Size - 1; i >= 0; --i) {
        const ImFontConfig& config = atlas.ConfigData[i];
        if (config.DstFont == atlas.Fonts.back() && !config.MergeMode) return config.SizePixels;
    }
    return kProbeSizePixels;
}

void install(ImFontAtlas& atlas, std::vector<AcceptedFont>& accepted) {
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    if (atlas.Fonts.empty()) atlas.AddFontDefault();
    const float size = merge_target_size(atlas) * kTweakScale;
    for (AcceptedFont& font : accepted) {
        // The atlas frees owned data with IM_FREE, so it gets its own IM_ALLOC copy.
        void* data = IM_ALLOC(font.bytes.size());
        std::memcpy(data, font.bytes.data(), font.bytes.size());
        ImFontConfig config;
        config.FontData = data;
        config.FontDataSize = static_cast<int>(font.bytes.size());
        config.FontDataOwnedByAtlas = true;
        config.FontNo = static_cast<int>(font.row->face_index);
        config.SizePixels = size;
        config.MergeMode = true;
        config.GlyphRanges = glyph_ranges(font.row->coverage);
        config.GlyphOffset.y = kTweakYOffset + (kTweakYOffsetFactor + kTweakBaselineOffsetFactor) * size;
        set_name(config, font.row->key);
        atlas.AddFont(&config);
        std::vector<unsigned char>().swap(font.bytes);
    }
}

}  // namespace

void load_fonts(ImFontAtlas& atlas, const fs::path& base_dir, std::span<const FontCandidate> table) {
    std::vector<std::uint32_t> covered;
    std::uint64_t total = 0;
    std::vector<AcceptedFont> accepted;

    for (const FontCandidate& row : table) {
        if (std::find(covered.begin(), covered.end(), row.coverage) != covered.end()) continue;
        auto bytes = read_font_inside(base_dir, row.file);
        if (!bytes.has_value()) continue;

        const std::uint64_t count = bytes->size();
        if (saturating_add(total, count) > kMaxTotalBytes) {
            log::warn(kLogTarget, "[Tarnwick Fonts] Skipping OS font '" + std::string(row.key) + "' (" +
                                      std::to_string(count) + " bytes): exceeds total " +
                                      std::to_string(kMaxTotalBytes) + " byte cap");
            continue;
        }
        if (!probe_builds(*bytes, row)) {
            log::warn(kLogTarget, "[Tarnwick Fonts] Skipping unsupported OS font face '" + std::string(row.key) + "'");
            continue;
        }

        accepted.push_back(AcceptedFont{&row, std::move(*bytes)});
        total = saturating_add(total, count);
        cover(covered, row.coverage);
    }

    if (!accepted.empty()) install(atlas, accepted);
}

std::optional<std::vector<unsigned char>> read_font_inside(const fs::path& base_dir, std::string_view file) {
    const auto path = resolve_inside(base_dir, file);
    if (!path.has_value()) return std::nullopt;
    return read_font_file(*path);
}

void load_system_fonts() {
    const auto dir = system_font_dir();
    if (!dir.has_value()) return;
    load_fonts(*ImGui::GetIO().Fonts, *dir, system_font_table());
}

}  // namespace tarnwick::fonts
