#include "core/audit_log.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/audit_log_internal.h"
#include "core/paths.h"
#include "fsutil.h"
#include "json.h"
#include "utf8.h"

namespace tarnwick::core {

namespace fs = std::filesystem;

namespace {

// One lock for appends and trims: a trim reads the log and replaces it, and a line appended to
// the old file in between would vanish with it. Taken before fsutil's write lock, never while
// holding it.
std::mutex g_audit_lock;

std::atomic<std::uint64_t> AUDIT_WRITE_COUNT{0};

// Every twentieth call trims, so a long session cannot grow the log without bound while most
// appends stay a single write.
constexpr std::uint64_t kTrimEvery = 20;

// Far above 2000 lines of any length a line gets here; a larger file is left alone rather than
// read into memory whole.
constexpr std::size_t kMaxTrimmedLogBytes = 64 * 1024 * 1024;

std::mutex g_clock_lock;
std::function<std::chrono::system_clock::time_point()> g_clock;

std::chrono::system_clock::time_point audit_now() {
    std::lock_guard lock(g_clock_lock);
    return g_clock ? g_clock() : std::chrono::system_clock::now();
}

// Lines as a reader counts them: "\n" ends one and takes a "\r" just before it along; an
// unterminated last line counts, the empty rest after a final "\n" does not.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = nl;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

void trim_locked(const fs::path& path, std::size_t keep) {
    const auto bytes = fsutil::read_file(path, kMaxTrimmedLogBytes);
    if (!bytes.has_value() || !utf8::is_valid(bytes->view())) return;
    const std::string_view text = bytes->view();
    const std::vector<std::string_view> lines = split_lines(text);
    if (lines.size() <= keep) return;
    std::string kept;
    kept.reserve(text.size());
    const std::size_t first = lines.size() - keep;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) kept += '\n';
        kept += lines[i];
    }
    kept += '\n';
    const auto* kept_bytes = reinterpret_cast<const unsigned char*>(kept.data());
    (void)fsutil::write_atomic(path, std::span(kept_bytes, kept.size()));
}

}  // namespace

fs::path audit_log_path() { return core::data_dir() / core::kAuditLogFile; }

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void sanitize_log_text(std::string_view text, std::string& out) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = utf8::sequence_length(text, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        const auto b0 = static_cast<unsigned char>(text[i]);
        // U+0080..U+009F are the only two-byte sequences C2 80..C2 9F.
        const bool control = (len == 1 && (b0 < 0x20 || b0 == 0x7F)) ||
                             (len == 2 && b0 == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
        if (control)
            out += ' ';
        else
            out.append(text.substr(i, len));
        i += len;
    }
}

void append_audit_log(std::string_view category, std::string_view message, bool with_call_stack) {
    const fs::path path = audit_log_path();
    const std::uint64_t seconds = unix_seconds(audit_now());
    // Captured before anything else can run on this thread, so the frames are the caller's.
    const std::string stack = with_call_stack ? detail::capture_call_stack() : std::string();

    std::string line = "[" + std::to_string(seconds) + "] [";
    sanitize_log_text(category, line);
    line += "] ";
    sanitize_log_text(message, line);
    line += stack;
    line += '\n';

    {
        std::lock_guard lock(g_audit_lock);
        detail::append_line(path, line);
    }

    // Counted whether or not the line made it, so a log that cannot be written still gets its
    // trims once it can.
    if (AUDIT_WRITE_COUNT.fetch_add(1) % kTrimEvery == 0) trim_audit_log(path, kAuditLogKeepLines);
}

void trim_audit_log(const fs::path& path, std::size_t keep) {
    std::lock_guard lock(g_audit_lock);
    trim_locked(path, keep);
}

namespace testing {

void set_audit_clock(std::function<std::chrono::system_clock::time_point()> clock) {
    std::lock_guard lock(g_clock_lock);
    g_clock = std::move(clock);
}

}  // namespace testing

}  // namespace tarnwick::core
