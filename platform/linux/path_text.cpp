// Linux keeps paths as bytes, so both directions are copies.
#include "path_text.h"

namespace tarnwick::path_text {

std::string to_utf8(const std::filesystem::path& p) { return p.native(); }

std::filesystem::path from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

}  // namespace tarnwick::path_text
