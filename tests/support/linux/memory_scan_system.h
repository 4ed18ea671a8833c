// Linux half of memory_scan.h: the process's mappings from /proc/self/maps, read through
// /proc/self/mem so that a mapping that goes meanwhile is a failed read, not a crash.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tarnwick::test {

inline std::size_t copies_in_memory(std::string_view needle) {
    constexpr std::size_t kWindow = 1 << 20;
    void* window = ::mmap(nullptr, kWindow, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (window == MAP_FAILED) return SIZE_MAX;
    const auto window_at = reinterpret_cast<std::uintptr_t>(window);
    const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    std::ifstream maps("/proc/self/maps");
    std::size_t found = 0;
    std::string line;
    while (fd >= 0 && std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range;
        std::string perms;
        in >> range >> perms;
        if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w' || line.find("[vvar]") != std::string::npos)
            continue;
        const auto dash = range.find('-');
        const std::uintptr_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (begin == window_at) continue;
        // Overlapping steps, so a copy across two steps is seen once, in the step where it starts.
        for (std::uintptr_t at = begin; at < end;) {
            const std::size_t want = std::min<std::uintptr_t>(kWindow, end - at);
            const ssize_t got = ::pread(fd, window, want, static_cast<off_t>(at));
            if (got <= 0) break;
            const std::string_view hay(static_cast<const char*>(window), static_cast<std::size_t>(got));
            const std::size_t step = at + static_cast<std::size_t>(got) >= end
                                         ? hay.size()
                                         : hay.size() - std::min(hay.size(), needle.size() - 1);
            for (auto pos = hay.find(needle); pos != std::string_view::npos && pos < step;
                 pos = hay.find(needle, pos + 1)) {
                ++found;
            }
            at += step;
        }
    }
    if (fd >= 0) ::close(fd);
    ::munmap(window, kWindow);
    return found;
}

}  // namespace tarnwick::test
