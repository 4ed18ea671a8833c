// The images built into the program: the window icon, the panel background and the maker's logo
// (large and small), decoded from their embedded PNG bytes. A decoding failure is a build defect and stops the program.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <span>
#include <vector>

namespace tarnwick::gui::assets {
extern const unsigned char icon_png[];
extern const std::size_t icon_png_size;
extern const unsigned char bg_png[];
extern const std::size_t bg_png_size;
extern const unsigned char maker_logo_png[];
extern const std::size_t maker_logo_png_size;
extern const unsigned char maker_logo_small_png[];
extern const std::size_t maker_logo_small_png_size;
}  // namespace tarnwick::gui::assets

namespace tarnwick::gui::images {

struct RgbaImage {
    std::vector<unsigned char> pixels;  // 8-bit RGBA, rows top-down
    int width = 0;
    int height = 0;
};

RgbaImage decode_png(std::span<const unsigned char> png);
RgbaImage window_icon();
RgbaImage background();
RgbaImage maker_logo();
RgbaImage maker_logo_small();

// The GPU textures of the images, once the window shell has uploaded them; none in headless
// runs, where screens lay out the space an image would take.
enum class Texture { Icon, Background, MakerLogo, MakerLogoSmall };
void set_texture(Texture which, ImTextureID id, ImVec2 size);
ImTextureID texture(Texture which);
ImVec2 texture_size(Texture which);

}  // namespace tarnwick::gui::images
