#include "gui/fonts.h"

#include <imgui.h>
#include <imgui_freetype.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "fsutil.h"
#include "log.h"

namespace tarnwick::gui::assets {
extern const unsigned char* const sans_font;
extern const std::size_t sans_font_size;
extern const unsigned char* const sans_bold_font;
extern const std::size_t sans_bold_font_size;
extern const unsigned char* const mono_font;
extern const std::size_t mono_font_size;
extern const unsigned char* const symbols_font;
extern const std::size_t symbols_font_size;
}  // namespace tarnwick::gui::assets

namespace tarnwick::gui::fonts {
namespace {

namespace fs = std::filesystem;

// The probe renders at one pixel per point, at the program's body size; fallbacks are drawn at the
// size of the font they are merged into (tweak scale 1.0).
constexpr float kProbeSizePixels = 13.0F;
// The probe draws this many of the group's characters: enough to show that FreeType can read the
// face's outlines, few enough that a whole CJK collection costs milliseconds, not seconds.
constexpr std::size_t kProbeGlyphs = 128;
constexpr int kProbeTextureWidth = 1024;
constexpr float kTweakScale = 1.0F;
constexpr float kTweakYOffsetFactor = 0.0F;
constexpr float kTweakYOffset = 0.0F;
// Lifts fallback glyphs by a thirtieth of their size so their baseline meets the built-in font's.
constexpr float kTweakBaselineOffsetFactor = -0.0333F;

// The BMP blocks each coverage group's fonts carry; the probe test-renders the first of them. The
// atlas itself asks a fallback only for the characters the program has met (gui/glyphs).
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
// what could be read: a file that grows while being read is caught by the read limit. Font files
// are public data, so they are read into a plain buffer: fsutil::read_file's wiped one costs
// hundreds of milliseconds for a 20 MB CJK collection, most of the time before the first frame.
std::optional<std::vector<unsigned char>> read_font_file(const fs::path& path) {
    auto opened = fsutil::open_regular_file(path);
    if (!opened.has_value()) return std::nullopt;
    const fsutil::UniqueFd file = std::move(opened).value();
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0 || size > kMaxFileBytes) return std::nullopt;
    // One byte past the size, up to kMaxFileBytes + 1 in all, shows a file that grew.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size) + 1);
    std::size_t count = 0;
    while (count < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + count, bytes.size() - count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        count += static_cast<std::size_t>(n);
    }
    if (count == 0 || count > kMaxFileBytes) return std::nullopt;
    bytes.resize(count);
    return bytes;
}

void set_name(ImFontConfig& config, std::string_view name) {
    const std::size_t n = std::min(name.size(), sizeof(config.Name) - 1);
    std::memcpy(config.Name, name.data(), n);
    config.Name[n] = '\0';
}

// The first kProbeGlyphs code points of the group's blocks, as ImGui ranges (zero-terminated).
std::vector<ImWchar> probe_ranges(std::uint32_t coverage) {
    std::vector<ImWchar> out;
    const ImWchar* r = glyph_ranges(coverage);
    if (r == nullptr) r = ImFontAtlas().GetGlyphRangesDefault();
    std::size_t left = kProbeGlyphs;
    for (; r[0] != 0 && left > 0; r += 2) {
        const std::size_t count = std::min<std::size_t>(left, static_cast<std::size_t>(r[1] - r[0]) + 1);
        out.push_back(r[0]);
        out.push_back(static_cast<ImWchar>(r[0] + count - 1));
        left -= count;
    }
    out.push_back(0);
    return out;
}

// Builds a throw-away atlas holding only this font with some glyphs of its group. The FreeType
// builder turns data it cannot parse into a failed build; stb_truetype would assert, which is why
// the probe never uses ImGui's default builder.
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
    const std::vector<ImWchar> ranges = probe_ranges(row.coverage);
    config.GlyphRanges = ranges.data();
    set_name(config, "probe");
    (void)add_borrowed_font(probe, config);
    return probe.Build();
}

struct AcceptedFont {
    std::string key;
    std::uint32_t face_index = 0;
    std::vector<unsigned char> bytes;
};

// Every font ever accepted, never freed: atlases point at these bytes (they do not own them), and
// the fonts stay installed for the life of the GUI context. Only the last load_fonts call's fonts
// are merged into fonts added later. GUI thread only.
std::deque<AcceptedFont> g_kept;
struct Installed {
    const ImFontAtlas* atlas = nullptr;
    std::vector<const AcceptedFont*> fonts;
};
Installed g_installed;

// The size a font is drawn at: that of its main (not merged) source.
const ImFontConfig* main_config(const ImFontAtlas& atlas, const ImFont& font) {
    for (const ImFontConfig& config : atlas.ConfigData) {
        if (config.DstFont == &font && !config.MergeMode) return &config;
    }
    return nullptr;
}

void merge_into(ImFontAtlas& atlas, ImFont& font, const AcceptedFont& accepted) {
    const ImFontConfig* target = main_config(atlas, font);
    const float size = (target != nullptr ? target->SizePixels : kProbeSizePixels) * kTweakScale;
    ImFontConfig config;
    config.FontData = const_cast<unsigned char*>(accepted.bytes.data());
    config.FontDataSize = static_cast<int>(accepted.bytes.size());
    config.FontDataOwnedByAtlas = false;
    config.FontNo = static_cast<int>(accepted.face_index);
    config.SizePixels = size;
    config.MergeMode = true;
    config.GlyphRanges = target != nullptr ? target->GlyphRanges : nullptr;
    config.GlyphOffset.y = kTweakYOffset + (kTweakYOffsetFactor + kTweakBaselineOffsetFactor) * size;
    config.DstFont = &font;
    set_name(config, accepted.key);
    add_borrowed_font(atlas, config);
}

}  // namespace

void load_fonts(ImFontAtlas& atlas, const fs::path& base_dir, std::span<const FontCandidate> table) {
    std::vector<std::uint32_t> covered;
    std::uint64_t total = 0;
    std::vector<const AcceptedFont*> accepted;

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

        accepted.push_back(&g_kept.emplace_back(AcceptedFont{std::string(row.key), row.face_index, std::move(*bytes)}));
        total = saturating_add(total, count);
        cover(covered, row.coverage);
    }

    if (accepted.empty()) return;
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    if (atlas.Fonts.empty()) atlas.AddFontDefault();
    g_installed = Installed{&atlas, std::move(accepted)};
    const std::vector<ImFont*> existing(atlas.Fonts.begin(), atlas.Fonts.end());
    for (ImFont* font : existing) merge_system_fonts(atlas, *font);
}

ImFont* add_borrowed_font(ImFontAtlas& atlas, const ImFontConfig& config) {
    // AddFont copies FontDataSize bytes; a one-byte copy is all it gets, replaced at once.
    ImFontConfig shallow = config;
    shallow.FontDataSize = 1;
    shallow.FontDataOwnedByAtlas = false;
    ImFont* font = atlas.AddFont(&shallow);
    ImFontConfig& added = atlas.ConfigData.back();
    if (added.FontDataOwnedByAtlas) IM_FREE(added.FontData);
    added.FontData = config.FontData;
    added.FontDataSize = config.FontDataSize;
    added.FontDataOwnedByAtlas = false;
    if (config.MergeMode && config.DstFont != nullptr) added.DstFont = config.DstFont;
    return added.DstFont != nullptr ? added.DstFont : font;
}

void forget_system_fonts(const ImFontAtlas& atlas) {
    if (g_installed.atlas == &atlas) g_installed = Installed{};
}

void merge_system_fonts(ImFontAtlas& atlas, ImFont& font) {
    if (g_installed.atlas != &atlas) return;
    for (const AcceptedFont* accepted : g_installed.fonts) merge_into(atlas, font, *accepted);
}

std::span<const unsigned char> embedded_face(EmbeddedFace face) {
    switch (face) {
        case EmbeddedFace::Sans:
            return {gui::assets::sans_font, gui::assets::sans_font_size};
        case EmbeddedFace::SansBold:
            return {gui::assets::sans_bold_font, gui::assets::sans_bold_font_size};
        case EmbeddedFace::Mono:
            return {gui::assets::mono_font, gui::assets::mono_font_size};
        case EmbeddedFace::Symbols:
            return {gui::assets::symbols_font, gui::assets::symbols_font_size};
    }
    return {};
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

}  // namespace tarnwick::gui::fonts
