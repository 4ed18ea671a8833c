// Windows paths hold UTF-16 (wchar_t is 16 bits there). libstdc++'s own conversions throw on
// malformed input, so the program's UTF-8 layer converts instead.
#include "path_text.h"

#include <string>

#include "utf8.h"

namespace tarnwick::path_text {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows paths are UTF-16");

std::string to_utf8(const std::filesystem::path& p) {
    const std::wstring& w = p.native();
    std::u16string units(w.begin(), w.end());
    if (auto text = utf8::from_utf16(units)) return std::move(*text);
    // An unpaired surrogate is no text; each one is shown as U+FFFD and the rest kept.
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        const bool high = u >= 0xD800 && u <= 0xDBFF;
        const bool paired = high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
        if (paired) {
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            units[i] = u'\uFFFD';
        }
    }
    return utf8::from_utf16(units).value_or(std::string());
}

std::filesystem::path from_utf8(std::string_view text) {
    std::u16string units(utf8::utf16_length(text), u'\0');
    utf8::encode_utf16(text, units.data());
    return std::filesystem::path(std::wstring(units.begin(), units.end()));
}

}  // namespace tarnwick::path_text
