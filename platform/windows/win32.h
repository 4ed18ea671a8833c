// The Win32 calls of the Windows bodies, as one table of plain function pointers in the project's
// own small types. On Windows win32_system.cpp fills it from <windows.h>; on Linux the tests fill
// it with a recording fake, so the same bodies run (sanitizers included) where Wine cannot show
// failures, odd page sizes or package states. Nothing but the Windows bodies includes this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick::win32 {

using Bool = int;              // BOOL: nonzero is success
using Dword = std::uint32_t;   // DWORD
using Handle = void*;          // HWND, HGLOBAL
using Hresult = std::int32_t;  // HRESULT: 0 is S_OK
using Wchar = char16_t;        // WCHAR, whose width differs from wchar_t on Linux

inline constexpr Dword kMemCommitReserve = 0x3000;
inline constexpr Dword kMemRelease = 0x8000;
inline constexpr Dword kPageReadWrite = 0x04;
inline constexpr unsigned kGmemMoveable = 0x0002;
inline constexpr unsigned kCfUnicodeText = 13;
inline constexpr Dword kWdaNone = 0x00;
inline constexpr Dword kWdaMonitor = 0x01;
inline constexpr Dword kWdaExcludeFromCapture = 0x11;
inline constexpr long kErrorSuccess = 0;
inline constexpr long kErrorInsufficientBuffer = 122;
inline constexpr unsigned kMaxPath = 260;

struct Api {
    // GetSystemInfo's dwPageSize.
    Dword (*page_size)();
    void* (*virtual_alloc)(void* address, std::size_t size, Dword type, Dword protect);
    Bool (*virtual_lock)(void* address, std::size_t size);
    Bool (*virtual_unlock)(void* address, std::size_t size);
    Bool (*virtual_free)(void* address, std::size_t size, Dword type);
    // Looked up at run time: null where the system lacks them, and under Wine, whose stubs abort.
    Hresult (*wer_register_excluded_memory_block)(const void* address, Dword size);
    Hresult (*wer_unregister_excluded_memory_block)(const void* address);

    Bool (*set_window_display_affinity)(Handle window, Dword affinity);

    Bool (*open_clipboard)(Handle owner);
    Bool (*empty_clipboard)();
    Handle (*set_clipboard_data)(unsigned format, Handle memory);
    Bool (*close_clipboard)();
    Dword (*get_clipboard_sequence_number)();
    unsigned (*register_clipboard_format)(const Wchar* name);
    Handle (*global_alloc)(unsigned flags, std::size_t bytes);
    void* (*global_lock)(Handle memory);
    Bool (*global_unlock)(Handle memory);
    Handle (*global_free)(Handle memory);

    unsigned (*get_system_windows_directory)(Wchar* buffer, unsigned size);
    // Looked up at run time: null before Windows 8.
    long (*get_current_package_full_name)(std::uint32_t* length, Wchar* name);
};

// The table the bodies use: the system's on Windows, the installed fake in the Linux tests.
const Api& api();

}  // namespace tarnwick::win32
