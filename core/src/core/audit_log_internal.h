// The audit log's platform parts (platform/<name>/core/audit_log.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::core::detail {

// "\r\nCall Stack:\n" and the calling thread's frames, one per line.
std::string capture_call_stack();
// Appends line to the log at path unless path is anything but a regular file; errors ignored.
void append_line(const std::filesystem::path& path, std::string_view line);

}  // namespace tarnwick::core::detail
