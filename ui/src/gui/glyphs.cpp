#include "gui/glyphs.h"

#include <ft2build.h>
#include <imgui.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "fonts.h"
#include "gui/charmap.h"
#include "secret.h"

namespace tarnwick::gui {
namespace {

// What the last build of an atlas took into account, so that later calls rebuild only when a
// glyph would appear or disappear.
struct AtlasState {
    const ImFontAtlas* atlas = nullptr;
    std::uint64_t epoch = 0;
    std::size_t considered = 0;   // slots [0, considered) were looked up in the fonts
    bool dynamic_glyphs = false;  // the atlas draws a slot beyond the program's symbols
};
AtlasState g_state;  // GUI thread only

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

// The faces that may draw a slot's character for each font of an atlas: the font's own files in
// the atlas's order (its main file, then what is merged into it), then the system symbol font
// for every font. The atlas keeps the font data alive for as long as this object lives.
class GlyphSources {
  public:
    explicit GlyphSources(const ImFontAtlas& atlas) {
        if (FT_Init_FreeType(&library_) != 0) {
            library_ = nullptr;
            return;
        }
        for (const ImFontConfig& config : atlas.ConfigData) {
            if (config.FontData == nullptr || config.FontDataSize <= 0) continue;
            open(static_cast<const FT_Byte*>(config.FontData), config.FontDataSize, config.FontNo, config.DstFont);
        }
        if (const auto dir = fonts::system_font_dir(); dir.has_value()) {
            symbol_font_ = fonts::read_font_inside(*dir, symbol_font_file());
            if (symbol_font_.has_value()) {
                open(symbol_font_->data(), static_cast<FT_Long>(symbol_font_->size()), 0, nullptr);
            }
        }
    }
    ~GlyphSources() {
        for (const Face& f : faces_) FT_Done_Face(f.face);
        if (library_ != nullptr) FT_Done_FreeType(library_);
    }
    GlyphSources(const GlyphSources&) = delete;
    GlyphSources& operator=(const GlyphSources&) = delete;

    FT_Face face_for(const ImFont* font, char32_t c) const {
        for (const Face& f : faces_) {
            if ((f.font == nullptr || f.font == font) && FT_Get_Char_Index(f.face, c) != 0) return f.face;
        }
        return nullptr;
    }

  private:
    struct Face {
        FT_Face face;
        const ImFont* font;  // null: a source for every font
    };

    void open(const FT_Byte* data, FT_Long size, int index, const ImFont* font) {
        FT_Face face = nullptr;
        if (FT_New_Memory_Face(library_, data, size, index, &face) == 0) faces_.push_back(Face{face, font});
    }

    FT_Library library_ = nullptr;
    std::optional<std::vector<unsigned char>> symbol_font_;
    std::vector<Face> faces_;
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

bool any_glyph(const ImFontAtlas& atlas, const GlyphSources& sources, std::span<const SlotEntry> entries) {
    for (const SlotEntry& e : entries) {
        for (const ImFont* font : atlas.Fonts) {
            if (sources.face_for(font, e.original) != nullptr) return true;
        }
    }
    return false;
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

// Builds the atlas with a custom glyph per slot and font wherever some source draws the slot's
// character. The rectangles are all this module's: ImGui re-adds its own (mouse cursors, lines)
// when their ids are unset, and every build packs all rectangles afresh.
bool build(ImFontAtlas& atlas) {
    if (atlas.ConfigData.empty()) atlas.AddFontDefault();
    atlas.ClearTexData();
    atlas.CustomRects.clear();
    atlas.PackIdMouseCursors = -1;
    atlas.PackIdLines = -1;

    const GlyphSources sources(atlas);
    const auto entries = slots();
    std::vector<Placed> placed;
    bool dynamic = false;
    for (ImFont* font : atlas.Fonts) {
        const float size = font_size(atlas, font);
        for (std::size_t i = 0; i < entries.size(); ++i) {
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
    return dynamic;
}

}  // namespace

bool refresh_atlas(ImFontAtlas& atlas) {
    const auto entries = slots();
    bool rebuild = g_state.atlas != &atlas || !atlas.IsBuilt();
    if (!rebuild && g_state.epoch != slot_epoch()) {
        // Slots were dropped: their glyphs must leave the atlas, and the new numbering starts over.
        rebuild = g_state.dynamic_glyphs;
        g_state.epoch = slot_epoch();
        g_state.considered = kProgramSlots;
        g_state.dynamic_glyphs = false;
    }
    if (!rebuild && g_state.considered < entries.size()) {
        const GlyphSources sources(atlas);
        rebuild = any_glyph(atlas, sources, entries.subspan(g_state.considered));
        g_state.considered = entries.size();
    }
    if (!rebuild) return false;

    const bool dynamic = build(atlas);
    g_state = AtlasState{&atlas, slot_epoch(), entries.size(), dynamic};
    return true;
}

// ---- Linux -------------------------------------------------------------------------------
// Debian's fonts-symbola: monochrome outlines for the emoji and symbols above U+FFFF.

std::string_view symbol_font_file() { return "truetype/ancient-scripts/Symbola_hint.ttf"; }

}  // namespace tarnwick::gui
