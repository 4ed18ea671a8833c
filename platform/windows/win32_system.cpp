// The system's side of the Win32 table; built only for Windows.
#include <windows.h>

#include "win32.h"

namespace tarnwick::win32 {
namespace {

// The casts in wide() rest on this: WCHAR and char16_t are distinct types, so the two can stand
// for each other only while their widths match.
static_assert(sizeof(WCHAR) == sizeof(Wchar));

const WCHAR* wide(const Wchar* s) { return reinterpret_cast<const WCHAR*>(s); }
WCHAR* wide(Wchar* s) { return reinterpret_cast<WCHAR*>(s); }

// Under Wine the error-reporting exclusions are stubs that abort the process; ntdll's
// wine_get_version tells Wine apart, and there they count as failed registrations.
bool running_under_wine() {
    // GetModuleHandleW takes no reference on the module, so there is nothing to free afterwards.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// GetProcAddress hands back a generic function pointer; the cast to the real signature is the
// documented way to call what it found.
template <typename F>
F lookup(const char* name) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    // A missing module and a missing export both give null, which make_api() turns into a null
    // table entry.
    if (kernel == nullptr) return nullptr;
    FARPROC found = GetProcAddress(kernel, name);
    if (found == nullptr) return nullptr;
    return reinterpret_cast<F>(reinterpret_cast<void*>(found));
}

using WerRegister = HRESULT(WINAPI*)(const void*, DWORD);
using WerUnregister = HRESULT(WINAPI*)(const void*);
using PackageFullName = LONG(WINAPI*)(UINT32*, PWSTR);

// The table holds plain function pointers, so its lambdas cannot capture the addresses that were
// looked up; they read them from these globals instead. Only make_api() writes them, and it runs
// once, before api() first returns.
WerRegister g_wer_register = nullptr;
WerUnregister g_wer_unregister = nullptr;
PackageFullName g_package_full_name = nullptr;

Api make_api() {
    // Value-initialised, so an entry that is not assigned below stays null, which is how callers
    // recognise a call the system lacks.
    Api a{};
    a.page_size = []() -> Dword {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        return info.dwPageSize;
    };
    a.virtual_alloc = [](void* address, std::size_t size, Dword type, Dword protect) -> void* {
        return VirtualAlloc(address, size, type, protect);
    };
    a.virtual_lock = [](void* address, std::size_t size) -> Bool { return VirtualLock(address, size); };
    a.virtual_unlock = [](void* address, std::size_t size) -> Bool { return VirtualUnlock(address, size); };
    a.virtual_free = [](void* address, std::size_t size, Dword type) -> Bool {
        return VirtualFree(address, size, type);
    };
    if (!running_under_wine()) {
        g_wer_register = lookup<WerRegister>("WerRegisterExcludedMemoryBlock");
        g_wer_unregister = lookup<WerUnregister>("WerUnregisterExcludedMemoryBlock");
    }
    // Both or neither: if only one of the two is found, both entries stay null, so a block can't
    // be registered without a way to unregister it.
    if (g_wer_register != nullptr && g_wer_unregister != nullptr) {
        a.wer_register_excluded_memory_block = [](const void* address, Dword size) -> Hresult {
            return g_wer_register(address, size);
        };
        a.wer_unregister_excluded_memory_block = [](const void* address) -> Hresult {
            return g_wer_unregister(address);
        };
    }
    a.set_window_display_affinity = [](Handle window, Dword affinity) -> Bool {
        return SetWindowDisplayAffinity(static_cast<HWND>(window), affinity);
    };
    a.open_clipboard = [](Handle owner) -> Bool { return OpenClipboard(static_cast<HWND>(owner)); };
    a.empty_clipboard = []() -> Bool { return EmptyClipboard(); };
    // Once this succeeds the system owns the memory and the caller must not free it; after a null
    // return it is still the caller's to free.
    a.set_clipboard_data = [](unsigned format, Handle memory) -> Handle { return SetClipboardData(format, memory); };
    a.close_clipboard = []() -> Bool { return CloseClipboard(); };
    a.get_clipboard_sequence_number = []() -> Dword { return GetClipboardSequenceNumber(); };
    a.register_clipboard_format = [](const Wchar* name) -> unsigned { return RegisterClipboardFormatW(wide(name)); };
    a.global_alloc = [](unsigned flags, std::size_t bytes) -> Handle { return GlobalAlloc(flags, bytes); };
    a.global_lock = [](Handle memory) -> void* { return GlobalLock(memory); };
    a.global_unlock = [](Handle memory) -> Bool { return GlobalUnlock(memory); };
    a.global_free = [](Handle memory) -> Handle { return GlobalFree(memory); };
    a.get_system_windows_directory = [](Wchar* buffer, unsigned size) -> unsigned {
        return GetSystemWindowsDirectoryW(wide(buffer), size);
    };
    g_package_full_name = lookup<PackageFullName>("GetCurrentPackageFullName");
    if (g_package_full_name != nullptr) {
        a.get_current_package_full_name = [](std::uint32_t* length, Wchar* name) -> long {
            UINT32 n = *length;
            // The length goes in as the buffer's size and comes out as the size needed, and is
            // copied back on failure too: is_unpackaged() passes 0 with a null name, gets
            // kErrorInsufficientBuffer, and then reads the length.
            const LONG rc = g_package_full_name(&n, wide(name));
            *length = n;
            return rc;
        };
    }
    return a;
}

}  // namespace

const Api& api() {
    // Built on the first call; the language makes other threads wait for that initialisation, and
    // the table is constant from then on.
    static const Api system = make_api();
    return system;
}

}  // namespace tarnwick::win32
