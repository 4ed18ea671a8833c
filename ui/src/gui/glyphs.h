// Glyphs for the private-use slots of gui/charmap.h: each slot is drawn as the character it stands
// for, rasterised with FreeType from a font of the atlas or the system symbol font and packed into
// the atlas as a custom glyph. It owns the atlas's custom rectangles; it never uploads a texture
// (the renderer does) and never changes a slot's meaning. A slot no font has shows ImGui's fallback.
#pragma once

#include <string_view>

struct ImFontAtlas;

namespace tarnwick::gui {

// Brings the atlas up to date with the slot table, on the GUI thread between frames (never while
// ImGui has the atlas locked). The first call for an atlas always builds it, with a glyph for every
// assigned slot, so it must come before anything else builds that atlas. Later calls rebuild only
// when a slot assigned since, or one dropped by forget_slots, has or had a glyph in some font.
// True when the atlas was built: the renderer must then upload its texture again.
[[nodiscard]] bool refresh_atlas(ImFontAtlas& atlas);

// Platform-dependent: the system symbol font's file, relative to fonts::system_font_dir().
std::string_view symbol_font_file();

}  // namespace tarnwick::gui
