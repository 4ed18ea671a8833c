// The font atlas: one ImGui font per style and size the screens draw with, each built from an
// embedded face (fonts.h) with Symbola's symbols and the system fallback fonts merged behind it,
// and rasterised with FreeType only for the characters the program has met (gui/charmap.h) beyond
// a small base set; the private-use slots of gui/charmap.h drawn as the characters they stand for,
// as custom glyphs; default-ignorable characters (variation selectors, joiners, ...) drawing
// nothing. It owns the atlas's fonts and custom rectangles; it never uploads a texture (the
// renderer does) and never changes a slot's meaning. A character no font has shows ImGui's
// fallback glyph.
#pragma once

#include <cstdint>

struct ImFont;
struct ImFontAtlas;

namespace tarnwick::gui {

enum class FontStyle : std::uint8_t { Proportional, Bold, Monospace };

// The size of body text, in points (one pixel per point): the default font's.
inline constexpr float kBodyPoints = 13.0F;

// The font of `style` at `points` in the current context's atlas, for this frame. A style and size
// the atlas lacks is added by the next refresh_atlas (another frame is requested); until then the
// font of that style nearest in size stands in, which the caller scales to `points`, as it must
// whenever the returned font's FontSize differs. Sizes are rounded to half points, and past a
// fixed number of fonts the nearest one serves. GUI thread, inside or outside a frame.
ImFont* font(FontStyle style, float points);

// The scale of the display the window is on (1 at 96 DPI). Fonts are rasterised at points x scale
// pixels while ImGui lays out in points (io.FontGlobalScale = 1 / scale) and the renderer draws
// into the window's pixels (io.DisplayFramebufferScale), so text stays sharp on a scaled display
// and every size the screens give in points grows with it. A change re-rasterises every font at
// the next refresh_atlas. GUI thread.
void set_display_scale(float scale);
float display_scale();

// The scale for a display of `dpi` dots per inch: quarter steps from 1.25 up to 4; 1 below 1.25
// (the physical DPI an X11 monitor reports scatters around 96), for none (0) and for nonsense.
float scale_for_dpi(float dpi);

// Brings the atlas up to date, on the GUI thread between frames (never while ImGui has the atlas
// locked). The first call for an atlas adds the body-size fonts, makes the proportional one the
// context's default when this is the context's atlas, and builds the atlas, with a glyph for every
// assigned slot, so it must come before anything else builds that atlas. Later calls rebuild only
// when a font was asked for or sources were merged since (load_fonts), or when a slot or met
// character assigned since, or one dropped by forget_slots, has or had a glyph in some font.
// True when the atlas was built: the renderer must then upload its texture again.
[[nodiscard]] bool refresh_atlas(ImFontAtlas& atlas);

}  // namespace tarnwick::gui
