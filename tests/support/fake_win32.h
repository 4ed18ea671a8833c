// A recording fake of the Win32 table (platform/windows/win32.h) for the Linux tests of the
// Windows bodies: every call is logged by name, each call can be made to fail, and the clipboard,
// the global memory and the page allocations behave like small models of Windows' own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "win32.h"

namespace tarnwick::testing {

struct FakeWin32 {
    // The log: one entry per call, e.g. "VirtualAlloc 4096" or "SetWindowDisplayAffinity 17".
    std::vector<std::string> calls;
    // Names of calls that fail (answer 0 or null).
    std::set<std::string> failing;

    win32::Dword page_size = 4096;
    bool has_wer = true;
    win32::Hresult wer_result = 0;

    // The clipboard: registered formats by name, the data by format, and the sequence number,
    // which rises with every change and, as on Windows, once more on the close after a change.
    std::map<std::u16string, unsigned> registered;
    std::map<unsigned, std::vector<unsigned char>> clipboard;
    win32::Dword sequence = 1;
    bool open = false;
    bool changed_while_open = false;
    // Global memory blocks still allocated (not freed and not owned by the clipboard).
    std::map<void*, std::vector<unsigned char>> globals;
    // Regions handed out by VirtualAlloc and not yet released.
    std::map<void*, std::size_t> regions;
    std::size_t wiped_before_free = 0;

    std::optional<std::u16string> windows_directory = u"C:\\Windows";
    // GetSystemWindowsDirectoryW: answers to give instead of the text's own, one per call, for
    // odd answers.
    std::vector<unsigned> reported_directory_lengths;

    bool has_package_call = true;
    long package_result = win32::kErrorInsufficientBuffer;
    std::uint32_t package_length = 0;

    FakeWin32();  // installs itself as win32::api()
    ~FakeWin32();
    FakeWin32(const FakeWin32&) = delete;
    FakeWin32& operator=(const FakeWin32&) = delete;

    bool fails(const std::string& name) const { return failing.count(name) != 0; }
    // The calls whose names start with prefix, in order.
    std::vector<std::string> calls_of(const std::string& prefix) const;
    // The UTF-16 text held as CF_UNICODETEXT, without its terminating zero unit.
    std::optional<std::u16string> unicode_text() const;
    // Another program placing text on the clipboard.
    void other_program_copies(const std::u16string& text);
};

}  // namespace tarnwick::testing
