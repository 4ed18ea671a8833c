// The audit log tarnwick.log in the data directory: one plain-text line per security event or
// bookkeeping warning, "[{unix seconds}] [{category}] {message}", kept to its last 2000 lines by
// periodic trims. It holds no secret, and writing it never fails from the caller's point of view:
// every problem is swallowed. The messages themselves belong to the modules that log them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::core {

// The categories a line may carry.
inline constexpr std::string_view kAuditSecurity = "SECURITY_AUDIT";
inline constexpr std::string_view kAuditWarn = "WARN";
inline constexpr std::string_view kAuditInfo = "INFO";

// Lines kept by a trim; start-up trims once to this many, and so does every twentieth append.
inline constexpr std::size_t kAuditLogKeepLines = 2000;

// core::data_dir() joined with tarnwick.log.
std::filesystem::path audit_log_path();

// Appends one line, with the calling thread's call stack after the message when asked. Control
// characters in category and message become spaces, so a message can never forge a line. A log
// path that is a link, a directory or any other non-regular entry is never written through.
// The first call of the process and every twentieth after it also trim the log to
// kAuditLogKeepLines. Appends and trims are serialised, so no line is lost to a concurrent trim.
void append_audit_log(std::string_view category, std::string_view message, bool with_call_stack);

// Keeps the last `keep` lines of the log at path ("\n" or "\r\n" ends a line; the result uses
// "\n"), rewriting it atomically, and only when it holds more. A path that is not a regular file,
// and a log that cannot be read or is not valid UTF-8, are left alone.
void trim_audit_log(const std::filesystem::path& path, std::size_t keep);

// Appends text to out, each character below U+0020 or from U+007F to U+009F replaced by one
// space. Bytes that are not valid UTF-8 become U+FFFD each, so the log stays readable as UTF-8
// and trims keep working.
void sanitize_log_text(std::string_view text, std::string& out);

// Whole seconds since the Unix epoch; 0 for any instant before it.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// Test seam: the clock that append_audit_log reads; an empty function restores the system clock.
// Process-wide. Not for production code.
namespace testing {
void set_audit_clock(std::function<std::chrono::system_clock::time_point()> clock);
}  // namespace testing

}  // namespace tarnwick::core
