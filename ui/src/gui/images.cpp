/*
 * Decodes the PNG images linked into the program into owned RGBA pixels, afresh on each call, and
 * keeps a table of texture ids and sizes that set_texture fills and the screens read. Until an
 * entry is set, its id is null and its size zero.
 */
#include "gui/images.h"

#include <stb_image.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarnwick::gui::images {

RgbaImage decode_png(std::span<const unsigned char> png) {
    int w = 0;
    int h = 0;
    int channels = 0;
    // Asking for RGBA makes stb expand an image without alpha, so the buffer is w x h x 4 bytes
    // whatever the file's own channel count.
    unsigned char* data =
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, STBI_rgb_alpha);
    if (data == nullptr) {
        std::fprintf(stderr, "embedded image does not decode: %s\n", stbi_failure_reason());
        std::abort();
    }
    RgbaImage image;
    image.width = w;
    image.height = h;
    image.pixels.assign(data, data + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    stbi_image_free(data);
    return image;
}

namespace {
// Indexed by the Texture value, so the array below needs one entry per enumerator.
struct Uploaded {
    ImTextureID id = nullptr;
    ImVec2 size;
};
// GUI thread only.
Uploaded g_textures[4];
}  // namespace

void set_texture(Texture which, ImTextureID id, ImVec2 size) { g_textures[static_cast<int>(which)] = {id, size}; }
ImTextureID texture(Texture which) { return g_textures[static_cast<int>(which)].id; }
ImVec2 texture_size(Texture which) { return g_textures[static_cast<int>(which)].size; }

RgbaImage window_icon() { return decode_png({gui::assets::icon_png, gui::assets::icon_png_size}); }
RgbaImage background() { return decode_png({gui::assets::bg_png, gui::assets::bg_png_size}); }
RgbaImage maker_logo() { return decode_png({gui::assets::maker_logo_png, gui::assets::maker_logo_png_size}); }
RgbaImage maker_logo_small() {
    return decode_png({gui::assets::maker_logo_small_png, gui::assets::maker_logo_small_png_size});
}

}  // namespace tarnwick::gui::images
