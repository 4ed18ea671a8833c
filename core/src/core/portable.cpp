#include "core/portable.h"

#include "path_text.h"
#include "utf8.h"

namespace tarnwick::core {

bool executable_asks_for_portable(const std::filesystem::path& exe) {
    const std::string name = path_text::to_utf8(exe.filename());
    if (utf8::is_valid(name) && (name.starts_with("Tarnwick_Win_") || name.starts_with("Tarnwick_Linux_"))) {
        return true;
    }
    const std::filesystem::path folder = exe.parent_path();
    const std::filesystem::path parent = folder.parent_path();
    const std::filesystem::path third = parent.parent_path();
    // Three real ancestors: a path too short to have them yields itself or an empty parent.
    if (folder.empty() || parent.empty() || third.empty() || folder == parent || parent == third) return false;
    const std::string bundle = path_text::to_utf8(third.filename());
    return utf8::is_valid(bundle) && bundle.size() >= 13 && bundle.starts_with("Tarnwick_Mac_") &&
           bundle.ends_with(".app");
}

}  // namespace tarnwick::core
