// Windows bodies of the audit log's platform parts: frames from the system's stack walk (no
// symbols, which would need dbghelp and a .pdb the build does not make), appends through the C
// runtime's descriptors.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/audit_log_internal.h"
#include "fsutil.h"

namespace tarnwick::core::detail {

std::string capture_call_stack() {
    constexpr unsigned long kMaxFrames = 62;  // the limit of RtlCaptureStackBackTrace before Vista
    void* frames[kMaxFrames];
    const unsigned short n = ::RtlCaptureStackBackTrace(0, kMaxFrames, frames, nullptr);
    std::string out = "\r\nCall Stack:\n";
    for (unsigned short i = 0; i < n; ++i) {
        if (i > 0) out += '\n';
        char address[32];
        std::snprintf(address, sizeof address, "%p", frames[i]);
        out += "  " + std::to_string(i) + ": " + address;
    }
    return out;
}

void append_line(const std::filesystem::path& path, std::string_view line) {
    // A link or a directory at the path is never written through.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return;

    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty() && !fsutil::exists(parent) && !fsutil::create_private_dir(parent).has_value()) return;

    fsutil::UniqueFd fd(
        ::_wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE));
    if (!fd.valid()) return;
    struct _stat64 st {};
    if (::_fstat64(fd.get(), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return;

    std::size_t done = 0;
    while (done < line.size()) {
        const int n = ::_write(fd.get(), line.data() + done, static_cast<unsigned>(line.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace tarnwick::core::detail
