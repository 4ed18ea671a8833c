// The images built into the program: the window icon and the panel background, decoded from
// their embedded PNG bytes. A decoding failure is a build defect and stops the program.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tarnwick::assets {
extern const unsigned char icon_png[];
extern const std::size_t icon_png_size;
extern const unsigned char bg_png[];
extern const std::size_t bg_png_size;
}  // namespace tarnwick::assets

namespace tarnwick::images {

struct RgbaImage {
    std::vector<unsigned char> pixels;  // 8-bit RGBA, rows top-down
    int width = 0;
    int height = 0;
};

RgbaImage decode_png(std::span<const unsigned char> png);
RgbaImage window_icon();
RgbaImage background();

}  // namespace tarnwick::images
