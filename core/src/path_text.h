// path_text: the one convention between the program's UTF-8 text and std::filesystem::path, which
// holds bytes on Linux and UTF-16 on Windows. Every file name that is compared, shown, logged or
// built from text passes through here; nothing else calls .native() or .string() for that.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::path_text {

// The UTF-8 text of p. On Linux the bytes as they are (a name that is not UTF-8 stays so, and
// utf8::is_valid refuses it); on Windows an unpaired surrogate becomes U+FFFD.
std::string to_utf8(const std::filesystem::path& p);

// The path that UTF-8 text names. On Windows malformed bytes become U+FFFD each, so no text
// ever throws.
std::filesystem::path from_utf8(std::string_view text);

}  // namespace tarnwick::path_text
