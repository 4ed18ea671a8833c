#include "gui/glyphs.h"

#include <ft2build.h>
#include <imgui.h>
#include <imgui_freetype.h>
#include <utf8proc.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "gui/charmap.h"
#include "gui/fonts.h"
#include "gui/repaint.h"
#include "secret.h"

namespace tarnwick::gui {
namespace {

// Every font rasterises these up front, whatever text has been met: ASCII and the program's own
// symbols below U+FFFF (dashes, bullet, ellipsis, warning sign, cross mark, arrow) and U+FFFD,
// ImGui's fallback glyph. Each glyph here costs every font on every build, so the rest of Latin
// comes on demand like any other script.
constexpr ImWchar kBaseRanges[] = {
    0x0020, 0x007E, 0x2013, 0x2014, 0x2022, 0x2022, 0x2026, 0x2026, 0x26A0,
    0x26A0, 0x274C, 0x274C, 0x27A1, 0x27A1, 0xFFFD, 0xFFFD, 0,
};

// Each font costs its base glyphs on every build; sizes beyond this many are served scaled.
constexpr std::size_t kMaxFonts = 40;
constexpr float kMinPoints = 6.0F;
constexpr float kMaxPoints = 64.0F;

struct FontKey {
    FontStyle style = FontStyle::Proportional;
    int half_points = 0;
    bool operator==(const FontKey&) const = default;
};
struct Managed {
    FontKey key;
    ImFont* font = nullptr;
};

// What the last build of an atlas took into account, so that later calls rebuild only when a
// glyph would appear or disappear.
struct AtlasState {
    const ImFontAtlas* atlas = nullptr;
    std::uint64_t epoch = 0;
    std::size_t considered = 0;             // slots [0, considered) were looked up in the fonts
    std::size_t considered_met = 0;         // met characters [0, considered_met) likewise
    bool dynamic_glyphs = false;            // the atlas draws a slot or character the user brought
    int config_count = 0;                   // the atlas's sources at the last build
    const ImGuiContext* context = nullptr;  // whose io the fonts were last handed to
    std::vector<Managed> fonts;             // in the atlas, the body-size proportional one first
    std::vector<FontKey> wanted;            // asked for, added by the next refresh
    std::vector<ImWchar> ranges;            // the ranges every source was built for, zero-terminated
    float scale = 1.0F;                     // the display scale the sources are sized for
};
AtlasState g_state;            // GUI thread only
float g_display_scale = 1.0F;  // asked for by the shell; taken into the atlas by the next refresh

// Unicode's Default_Ignorable_Code_Point: characters that draw nothing unless a renderer gives
// them a meaning (joiners, variation selectors, bidirectional controls, the soft hyphen, ...).
bool is_default_ignorable(char32_t c) {
    return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->ignorable != 0;
}

const std::vector<ImWchar>& bmp_default_ignorables() {
    static const std::vector<ImWchar> list = [] {
        std::vector<ImWchar> out;
        for (char32_t c = 0x80; c < 0xFFFF; ++c) {
            if (!needs_slot(c) && is_default_ignorable(c)) out.push_back(static_cast<ImWchar>(c));
        }
        return out;
    }();
    return list;
}

int half_points(float points) {
    return static_cast<int>(std::lround(std::clamp(points, kMinPoints, kMaxPoints) * 2.0F));
}

gui::fonts::EmbeddedFace face_of(FontStyle style) {
    switch (style) {
        case FontStyle::Bold:
            return gui::fonts::EmbeddedFace::SansBold;
        case FontStyle::Monospace:
            return gui::fonts::EmbeddedFace::Mono;
        case FontStyle::Proportional:
            break;
    }
    return gui::fonts::EmbeddedFace::Sans;
}

void set_name(ImFontConfig& config, const char* name, float size) {
    std::snprintf(config.Name, sizeof(config.Name), "%s, %.1fpx", name, static_cast<double>(size));
}

ImFontConfig borrowed(gui::fonts::EmbeddedFace face, float size) {
    const auto bytes = gui::fonts::embedded_face(face);
    ImFontConfig config;
    config.FontData = const_cast<unsigned char*>(bytes.data());
    config.FontDataSize = static_cast<int>(bytes.size());
    config.FontDataOwnedByAtlas = false;
    config.SizePixels = size;
    return config;
}

// The embedded face of the style, then Symbola for the symbols it lacks, then the system fonts.
ImFont* add_font(ImFontAtlas& atlas, FontKey key) {
    const float size = static_cast<float>(key.half_points) / 2.0F * g_state.scale;
    ImFontConfig main = borrowed(face_of(key.style), size);
    set_name(main,
             key.style == FontStyle::Monospace ? "DejaVu Sans Mono"
             : key.style == FontStyle::Bold    ? "DejaVu Sans Bold"
                                               : "DejaVu Sans",
             size);
    ImFont* font = gui::fonts::add_borrowed_font(atlas, main);
    ImFontConfig symbols = borrowed(gui::fonts::EmbeddedFace::Symbols, size);
    symbols.MergeMode = true;
    symbols.DstFont = font;
    set_name(symbols, "Symbola", size);
    (void)gui::fonts::add_borrowed_font(atlas, symbols);
    gui::fonts::merge_system_fonts(atlas, *font);
    g_state.fonts.push_back(Managed{key, font});
    return font;
}

void want(FontKey key) {
    if (std::find(g_state.wanted.begin(), g_state.wanted.end(), key) != g_state.wanted.end()) return;
    if (g_state.fonts.size() + g_state.wanted.size() >= kMaxFonts) return;
    g_state.wanted.push_back(key);
    request_repaint();
}

struct Raster {
    int width = 0;
    int height = 0;
    int left = 0;
    int top = 0;
    float advance = 0.0F;
    std::vector<unsigned char> alpha;  // width x height coverage, row by row

    Raster() = default;
    Raster(Raster&&) noexcept = default;
    Raster& operator=(Raster&&) noexcept = default;
    // The picture of a typed character is a trace of it.
    ~Raster() { secure_wipe(alpha.data(), alpha.size()); }
};

// The faces that may draw a character for each font of an atlas: the font's own sources in the
// atlas's order (its main file, then what is merged into it), then the embedded symbol font for
// every font. A file backing many fonts is opened once. The atlas and the embedded data keep the
// font bytes alive for as long as this object lives.
class GlyphSources {
  public:
    explicit GlyphSources(const ImFontAtlas& atlas) {
        if (FT_Init_FreeType(&library_) != 0) {
            library_ = nullptr;
            return;
        }
        for (const ImFontConfig& config : atlas.ConfigData) {
            if (config.FontData == nullptr || config.FontDataSize <= 0) continue;
            const std::size_t face =
                open(static_cast<const FT_Byte*>(config.FontData), config.FontDataSize, config.FontNo);
            if (face != kNone) uses_.push_back(Use{face, config.DstFont});
        }
        const auto symbols = gui::fonts::embedded_face(gui::fonts::EmbeddedFace::Symbols);
        const std::size_t face = open(symbols.data(), static_cast<FT_Long>(symbols.size()), 0);
        if (face != kNone) uses_.push_back(Use{face, nullptr});
    }
    ~GlyphSources() {
        for (const Face& f : faces_) FT_Done_Face(f.face);
        if (library_ != nullptr) FT_Done_FreeType(library_);
    }
    GlyphSources(const GlyphSources&) = delete;
    GlyphSources& operator=(const GlyphSources&) = delete;

    FT_Face face_for(const ImFont* font, char32_t c) const {
        for (const Use& u : uses_) {
            if ((u.font == nullptr || u.font == font) && FT_Get_Char_Index(faces_[u.face].face, c) != 0) {
                return faces_[u.face].face;
            }
        }
        return nullptr;
    }

  private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    struct Face {
        const FT_Byte* data;
        int index;
        FT_Face face;
    };
    struct Use {
        std::size_t face;
        const ImFont* font;  // null: a source for every font
    };

    std::size_t open(const FT_Byte* data, FT_Long size, int index) {
        if (library_ == nullptr) return kNone;
        for (std::size_t i = 0; i < faces_.size(); ++i) {
            if (faces_[i].data == data && faces_[i].index == index) return i;
        }
        FT_Face face = nullptr;
        if (FT_New_Memory_Face(library_, data, size, index, &face) != 0) return kNone;
        faces_.push_back(Face{data, index, face});
        return faces_.size() - 1;
    }

    FT_Library library_ = nullptr;
    std::vector<Face> faces_;
    std::vector<Use> uses_;
};

// The size a font is drawn at: that of its main (not merged) file.
float font_size(const ImFontAtlas& atlas, const ImFont* font) {
    for (const ImFontConfig& config : atlas.ConfigData) {
        if (config.DstFont == font && !config.MergeMode) return config.SizePixels;
    }
    return 13.0F;  // ImGui's built-in font
}

// c drawn at size pixels the way ImGui's builders size a font: the face's ascender-to-descender
// height equals the pixel size. None when the face has no usable outline for it.
std::optional<Raster> rasterise(FT_Face face, char32_t c, float size) {
    const FT_UInt index = FT_Get_Char_Index(face, c);
    if (index == 0) return std::nullopt;
    FT_Size_RequestRec request{};
    request.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
    request.height = static_cast<FT_Long>(std::lround(size * 64.0F));
    if (FT_Request_Size(face, &request) != 0) return std::nullopt;
    if (FT_Load_Glyph(face, index, FT_LOAD_NO_BITMAP) != 0) return std::nullopt;
    if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) return std::nullopt;
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY || bitmap.width == 0 || bitmap.rows == 0) return std::nullopt;

    Raster r;
    r.width = static_cast<int>(bitmap.width);
    r.height = static_cast<int>(bitmap.rows);
    r.left = face->glyph->bitmap_left;
    r.top = face->glyph->bitmap_top;
    r.advance = static_cast<float>(face->glyph->advance.x) / 64.0F;
    r.alpha.resize(static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height));
    for (int y = 0; y < r.height; ++y) {
        const unsigned char* row = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch;
        std::copy_n(row, r.width, r.alpha.begin() + static_cast<std::ptrdiff_t>(y) * r.width);
    }
    return r;
}

bool any_glyph(const ImFontAtlas& atlas, const GlyphSources& sources, char32_t c) {
    if (is_default_ignorable(c)) return true;  // drawn as nothing, which takes a glyph too
    for (const ImFont* font : atlas.Fonts) {
        if (sources.face_for(font, c) != nullptr) return true;
    }
    return false;
}

bool any_slot_glyph(const ImFontAtlas& atlas, const GlyphSources& sources, std::span<const SlotEntry> entries) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const SlotEntry& e) { return any_glyph(atlas, sources, e.original); });
}

bool in_base(char32_t c) {
    for (const ImWchar* r = kBaseRanges; r[0] != 0; r += 2) {
        if (c >= r[0] && c <= r[1]) return true;
    }
    return false;
}

bool any_met_glyph(const ImFontAtlas& atlas, const GlyphSources& sources, std::span<const char16_t> met) {
    return std::any_of(met.begin(), met.end(), [&](char16_t c) { return !in_base(c) && any_glyph(atlas, sources, c); });
}

// The base ranges plus every met character that is not default-ignorable, as ImGui ranges.
std::vector<ImWchar> build_ranges() {
    std::vector<ImWchar> points;
    for (const char16_t c : met_characters()) {
        if (!in_base(c) && !is_default_ignorable(c)) points.push_back(static_cast<ImWchar>(c));
    }
    std::sort(points.begin(), points.end());
    std::vector<ImWchar> out(std::begin(kBaseRanges), std::end(kBaseRanges) - 1);
    for (std::size_t i = 0; i < points.size();) {
        std::size_t j = i;
        while (j + 1 < points.size() && points[j + 1] <= points[j] + 1) ++j;
        out.push_back(points[i]);
        out.push_back(points[j]);
        i = j + 1;
    }
    secure_wipe(points.data(), points.size() * sizeof(ImWchar));
    out.push_back(0);
    return out;
}

// Makes c draw nothing and take no room in font, whether or not some source gave it a glyph.
void hide(ImFont& font, ImWchar c) {
    for (ImFontGlyph& g : font.Glyphs) {
        if (g.Codepoint != c) continue;
        g.Visible = 0;
        g.AdvanceX = 0.0F;
        g.X0 = g.X1 = g.Y0 = g.Y1 = 0.0F;
        return;
    }
    font.AddGlyph(nullptr, c, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.0F);
}

void hide_default_ignorables(ImFontAtlas& atlas) {
    const auto entries = slots();
    for (ImFont* font : atlas.Fonts) {
        for (const ImWchar c : bmp_default_ignorables()) hide(*font, c);
        for (const SlotEntry& e : entries) {
            if (is_default_ignorable(e.original)) hide(*font, static_cast<ImWchar>(e.slot));
        }
        font->BuildLookupTable();
    }
}

struct Placed {
    int rect = 0;
    ImFont* font = nullptr;
    char16_t slot = 0;
    Raster raster;
};

void copy_pixels(ImFontAtlas& atlas, const ImFontAtlasCustomRect& rect, const Raster& r) {
    for (int y = 0; y < r.height; ++y) {
        for (int x = 0; x < r.width; ++x) {
            const unsigned char a =
                r.alpha[static_cast<std::size_t>(y) * static_cast<std::size_t>(r.width) + static_cast<std::size_t>(x)];
            const std::size_t at = static_cast<std::size_t>(rect.Y + y) * static_cast<std::size_t>(atlas.TexWidth) +
                                   static_cast<std::size_t>(rect.X + x);
            if (atlas.TexPixelsAlpha8 != nullptr) {
                atlas.TexPixelsAlpha8[at] = a;
            } else if (atlas.TexPixelsRGBA32 != nullptr) {
                atlas.TexPixelsRGBA32[at] = IM_COL32(255, 255, 255, a);
            }
        }
    }
}

// Custom glyphs are placed relative to the line's top, which ImGui knows only once the font is
// built; until then they sit on the top edge and move down by the font's ascent here.
void lower_to_baseline(ImFont& font, char16_t slot) {
    for (int i = font.Glyphs.Size - 1; i >= 0; --i) {
        ImFontGlyph& g = font.Glyphs[i];
        if (g.Codepoint != slot) continue;
        const float ascent = std::round(font.Ascent);
        g.Y0 += ascent;
        g.Y1 += ascent;
        return;
    }
}

// Builds the atlas: every source for the base ranges and the met characters, a custom glyph per
// slot and font wherever some source draws the slot's character, and nothing drawn for the
// default-ignorable characters. The rectangles are all this module's: ImGui re-adds its own
// (mouse cursors, lines) when their ids are unset, and every build packs all rectangles afresh.
bool build(ImFontAtlas& atlas) {
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.ClearTexData();
    atlas.CustomRects.clear();
    atlas.PackIdMouseCursors = -1;
    atlas.PackIdLines = -1;
    std::vector<ImWchar> ranges = build_ranges();
    for (ImFontConfig& config : atlas.ConfigData) config.GlyphRanges = ranges.data();
    if (!g_state.ranges.empty()) secure_wipe(g_state.ranges.data(), g_state.ranges.size() * sizeof(ImWchar));
    g_state.ranges = std::move(ranges);

    const GlyphSources sources(atlas);
    const auto entries = slots();
    std::vector<Placed> placed;
    bool dynamic = !met_characters().empty();
    for (ImFont* font : atlas.Fonts) {
        const float size = font_size(atlas, font);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (is_default_ignorable(entries[i].original)) continue;
            const FT_Face face = sources.face_for(font, entries[i].original);
            if (face == nullptr) continue;
            auto raster = rasterise(face, entries[i].original, size);
            if (!raster.has_value()) continue;
            const int rect = atlas.AddCustomRectFontGlyph(
                font, static_cast<ImWchar>(entries[i].slot), raster->width, raster->height, raster->advance,
                ImVec2(static_cast<float>(raster->left), static_cast<float>(-raster->top)));
            placed.push_back(Placed{rect, font, entries[i].slot, std::move(*raster)});
            if (i >= kProgramSlots) dynamic = true;
        }
    }

    atlas.Build();
    for (const Placed& p : placed) {
        const ImFontAtlasCustomRect& rect = *atlas.GetCustomRectByIndex(p.rect);
        if (!rect.IsPacked()) continue;
        copy_pixels(atlas, rect, p.raster);
        lower_to_baseline(*p.font, p.slot);
    }
    hide_default_ignorables(atlas);
    return dynamic;
}

// Whether the state describes this atlas: a new atlas may take a freed one's address.
bool known(const ImFontAtlas& atlas) {
    if (g_state.atlas != &atlas || g_state.fonts.empty()) return false;
    return std::all_of(g_state.fonts.begin(), g_state.fonts.end(), [&](const Managed& m) {
        return std::find(atlas.Fonts.begin(), atlas.Fonts.end(), m.font) != atlas.Fonts.end();
    });
}

}  // namespace

ImFont* font(FontStyle style, float points) {
    if (g_state.context != ImGui::GetCurrentContext() || g_state.atlas != ImGui::GetIO().Fonts ||
        g_state.fonts.empty()) {
        return ImGui::GetFont();
    }
    const FontKey key{style, half_points(points)};
    const Managed* nearest = nullptr;
    int distance = INT_MAX;
    for (const Managed& m : g_state.fonts) {
        if (m.key == key) return m.font;
        if (m.key.style != style || std::abs(m.key.half_points - key.half_points) >= distance) continue;
        nearest = &m;
        distance = std::abs(m.key.half_points - key.half_points);
    }
    want(key);
    return nearest != nullptr ? nearest->font : g_state.fonts.front().font;
}

void set_display_scale(float scale) { g_display_scale = scale; }

float display_scale() { return g_display_scale; }

float scale_for_dpi(float dpi) {
    const float raw = dpi / 96.0F;
    if (!(raw >= 1.25F)) return 1.0F;  // also NaN
    return std::min(std::round(raw * 4.0F) / 4.0F, 4.0F);
}

bool refresh_atlas(ImFontAtlas& atlas) {
    bool rebuild = false;
    if (known(atlas) && g_state.scale != g_display_scale) {
        // Every source, merged ones included, was sized for the old scale; the fonts keep their
        // identity (the screens hold them for a frame) and are rebuilt at the new size.
        const float ratio = g_display_scale / g_state.scale;
        for (ImFontConfig& config : atlas.ConfigData) {
            config.SizePixels *= ratio;
            config.GlyphOffset = ImVec2(config.GlyphOffset.x * ratio, config.GlyphOffset.y * ratio);
        }
        g_state.scale = g_display_scale;
        rebuild = true;
    }
    if (!known(atlas)) {
        gui::fonts::forget_system_fonts(atlas);
        g_state = AtlasState{};
        g_state.scale = g_display_scale;
        g_state.atlas = &atlas;
        g_state.epoch = slot_epoch();
        for (const FontStyle style : {FontStyle::Proportional, FontStyle::Bold}) {
            (void)add_font(atlas, FontKey{style, half_points(kBodyPoints)});
        }
        rebuild = true;
    }
    if (ImGui::GetCurrentContext() != nullptr && ImGui::GetIO().Fonts == &atlas) {
        ImGui::GetIO().FontDefault = g_state.fonts.front().font;
        ImGui::GetIO().FontGlobalScale = 1.0F / g_state.scale;
        g_state.context = ImGui::GetCurrentContext();
    }
    if (!g_state.wanted.empty()) {
        for (const FontKey key : g_state.wanted) (void)add_font(atlas, key);
        g_state.wanted.clear();
        rebuild = true;
    }
    rebuild = rebuild || !atlas.IsBuilt() || atlas.ConfigData.Size != g_state.config_count;

    const auto entries = slots();
    const auto met = met_characters();
    if (!rebuild && g_state.epoch != slot_epoch()) {
        // Slots or characters were dropped: their glyphs must leave the atlas, and the new
        // numbering starts over.
        rebuild = g_state.dynamic_glyphs;
        g_state.epoch = slot_epoch();
        g_state.considered = kProgramSlots;
        g_state.considered_met = 0;
        g_state.dynamic_glyphs = false;
    }
    if (!rebuild && (g_state.considered < entries.size() || g_state.considered_met < met.size())) {
        const GlyphSources sources(atlas);
        rebuild = any_slot_glyph(atlas, sources, entries.subspan(std::min(g_state.considered, entries.size()))) ||
                  any_met_glyph(atlas, sources, met.subspan(std::min(g_state.considered_met, met.size())));
        g_state.considered = entries.size();
        g_state.considered_met = met.size();
    }
    if (!rebuild) return false;

    const bool dynamic = build(atlas);
    g_state.epoch = slot_epoch();
    g_state.considered = entries.size();
    g_state.considered_met = met.size();
    g_state.dynamic_glyphs = dynamic;
    g_state.config_count = atlas.ConfigData.Size;
    return true;
}

}  // namespace tarnwick::gui
