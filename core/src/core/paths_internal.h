// The data directory's platform parts (platform/<name>/core/paths.cpp).
#pragma once

#include <filesystem>
#include <optional>

namespace tarnwick::core::detail {

// The running executable as the operating system reports it, or none.
std::optional<std::filesystem::path> system_executable_path();

}  // namespace tarnwick::core::detail
