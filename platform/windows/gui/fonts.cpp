// Windows body of the system font folder and table.
#include "gui/fonts.h"

#include <string>
#include <vector>

#include "font_table.h"
#include "utf8.h"
#include "win32.h"

namespace tarnwick::gui::fonts {

namespace {
constexpr unsigned kMaxDirectoryUnits = 4096;

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

std::optional<std::string> windows::fonts_folder() {
    const win32::Api& w = win32::api();
    std::vector<win32::Wchar> buffer(win32::kMaxPath, u'\0');
    unsigned n = w.get_system_windows_directory(buffer.data(), win32::kMaxPath);
    if (n == 0) return std::nullopt;
    if (n >= win32::kMaxPath) {
        // The answer is the size needed.
        if (n > kMaxDirectoryUnits) return std::nullopt;
        buffer.assign(n + 1, u'\0');
        n = w.get_system_windows_directory(buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n == 0 || n > buffer.size()) return std::nullopt;
    }
    const std::optional<std::string> dir = utf8::from_utf16(std::u16string_view(buffer.data(), n));
    // A drive path only: a network path (two backslashes) or anything odd keeps the system fonts out.
    if (!dir || dir->size() < 3 || !ascii_letter((*dir)[0]) || (*dir)[1] != ':' ||
        ((*dir)[2] != '\\' && (*dir)[2] != '/'))
        return std::nullopt;
    const bool ends_with_separator = dir->back() == '\\' || dir->back() == '/';
    return *dir + (ends_with_separator ? "" : "\\") + "Fonts";
}

std::optional<std::filesystem::path> system_font_dir() {
    const std::optional<std::string> folder = windows::fonts_folder();
    if (!folder) return std::nullopt;
    return std::filesystem::path(std::u8string(folder->begin(), folder->end()));
}

std::span<const FontCandidate> system_font_table() { return windows::kFontCandidates; }

}  // namespace tarnwick::gui::fonts
