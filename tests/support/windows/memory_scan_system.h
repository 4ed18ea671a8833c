// Windows half of memory_scan.h: the committed read-write regions from VirtualQuery, read with
// ReadProcessMemory so that a region that goes meanwhile is a failed read, not a crash.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace tarnwick::test {

inline std::size_t copies_in_memory(std::string_view needle) {
    constexpr std::size_t kWindow = 1 << 20;
    void* window = VirtualAlloc(nullptr, kWindow, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (window == nullptr) return SIZE_MAX;
    const auto window_at = reinterpret_cast<std::uintptr_t>(window);
    const HANDLE self = GetCurrentProcess();
    std::size_t found = 0;
    MEMORY_BASIC_INFORMATION info{};
    for (std::uintptr_t region = 0; VirtualQuery(reinterpret_cast<const void*>(region), &info, sizeof info) != 0;) {
        const auto begin = reinterpret_cast<std::uintptr_t>(info.BaseAddress);
        const std::uintptr_t end = begin + info.RegionSize;
        if (end <= region) break;
        region = end;
        const DWORD writable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
        if (info.State != MEM_COMMIT || (info.Protect & writable) == 0 || (info.Protect & PAGE_GUARD) != 0 ||
            begin == window_at)
            continue;
        // Overlapping steps, so a copy across two steps is seen once, in the step where it starts.
        for (std::uintptr_t at = begin; at < end;) {
            const std::size_t want = std::min<std::uintptr_t>(kWindow, end - at);
            SIZE_T got = 0;
            if (!ReadProcessMemory(self, reinterpret_cast<const void*>(at), window, want, &got) || got == 0) break;
            const std::string_view hay(static_cast<const char*>(window), got);
            const std::size_t step =
                at + got >= end ? hay.size() : hay.size() - std::min(hay.size(), needle.size() - 1);
            for (auto pos = hay.find(needle); pos != std::string_view::npos && pos < step;
                 pos = hay.find(needle, pos + 1)) {
                ++found;
            }
            at += step;
        }
    }
    VirtualFree(window, 0, MEM_RELEASE);
    return found;
}

}  // namespace tarnwick::test
