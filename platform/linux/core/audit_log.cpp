// Linux bodies of the audit log's platform parts; the Windows build has its own beside it.
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/audit_log_internal.h"
#include "fsutil.h"

namespace tarnwick::core::detail {

namespace fs = std::filesystem;

std::string capture_call_stack() {
    constexpr int kMaxFrames = 64;
    void* frames[kMaxFrames];
    const int n = ::backtrace(frames, kMaxFrames);
    std::string out = "\r\nCall Stack:\n";
    std::unique_ptr<char*, void (*)(void*)> symbols(n > 0 ? ::backtrace_symbols(frames, n) : nullptr, std::free);
    for (int i = 0; i < n; ++i) {
        if (i > 0) out += '\n';
        out += "  " + std::to_string(i) + ": ";
        out += symbols ? symbols.get()[i] : "?";
    }
    return out;
}

void append_line(const fs::path& path, std::string_view line) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;

    const fs::path parent = path.parent_path();
    if (!parent.empty() && ::stat(parent.c_str(), &st) != 0 && !fsutil::create_private_dir(parent).has_value()) return;

    // O_NOFOLLOW and the fstat close the gap after the lstat: a link or a FIFO put in place
    // meanwhile is still never written through (O_NONBLOCK keeps a FIFO's open from waiting).
    fsutil::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) return;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Tightens a log created earlier with looser permissions.
    (void)::fchmod(fd.get(), 0600);

    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace tarnwick::core::detail
