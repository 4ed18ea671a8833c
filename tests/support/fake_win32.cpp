/*
 * Fills a table of Windows calls with captureless lambdas that log themselves and act on whichever
 * FakeWin32 is installed when they run. Constructing a FakeWin32 installs it through one global
 * pointer and destroying it clears that pointer, so a test must keep it alive while Windows bodies
 * run. Calls change its maps of regions, global blocks and clipboard data, which the test then
 * inspects. Misuse such as freeing unknown memory throws std::logic_error instead of returning a
 * failure code.
 */
#include "support/fake_win32.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tarnwick {
namespace {

testing::FakeWin32* g_fake = nullptr;

testing::FakeWin32& fake() {
    if (g_fake == nullptr) throw std::logic_error("a Windows body ran without a FakeWin32");
    return *g_fake;
}

// Reports a call and whether it is set to fail.
bool call(const std::string& entry, const std::string& name) {
    // Logged before the failure check, so a call set to fail still appears in the log. The entry
    // carries arguments, while name is the key looked up in failing.
    fake().calls.push_back(entry);
    return !fake().fails(name);
}

// Handles are made-up numbers, not addresses: the first is 0x1010, and GlobalLock must translate
// one into real bytes.
std::uintptr_t g_next_handle = 0x1000;

win32::Api make_api() {
    win32::Api a{};
    a.page_size = []() -> win32::Dword {
        fake().calls.push_back("GetSystemInfo");
        return fake().page_size;
    };
    a.virtual_alloc = [](void*, std::size_t size, win32::Dword type, win32::Dword protect) -> void* {
        if (!call("VirtualAlloc " + std::to_string(size) + " " + std::to_string(type) + " " + std::to_string(protect),
                  "VirtualAlloc"))
            return nullptr;
        // Zeroed like fresh Windows pages; the requested address is ignored.
        void* p = std::calloc(1, size);
        fake().regions[p] = size;
        return p;
    };
    a.virtual_lock = [](void*, std::size_t size) -> win32::Bool {
        return call("VirtualLock " + std::to_string(size), "VirtualLock");
    };
    a.virtual_unlock = [](void*, std::size_t size) -> win32::Bool {
        return call("VirtualUnlock " + std::to_string(size), "VirtualUnlock");
    };
    a.virtual_free = [](void* address, std::size_t size, win32::Dword type) -> win32::Bool {
        // The result is dropped: listing VirtualFree in failing changes nothing here.
        call("VirtualFree " + std::to_string(size) + " " + std::to_string(type), "VirtualFree");
        auto it = fake().regions.find(address);
        if (it == fake().regions.end()) throw std::logic_error("VirtualFree of a region never allocated");
        const auto* bytes = static_cast<const unsigned char*>(address);
        bool zero = true;
        // Must run before the free. Looks at the first 32 bytes at most, or the whole region if it
        // is smaller, so a non-zero byte further in goes unnoticed.
        for (std::size_t i = 0; i < 32 && i < it->second; ++i) zero = zero && bytes[i] == 0;
        if (zero) ++fake().wiped_before_free;
        std::free(address);
        fake().regions.erase(it);
        return 1;
    };
    a.set_window_display_affinity = [](win32::Handle, win32::Dword affinity) -> win32::Bool {
        // The affinity is part of the failure key, so a test can refuse one value and accept
        // another.
        const std::string name = "SetWindowDisplayAffinity " + std::to_string(affinity);
        return call(name, name);
    };
    a.open_clipboard = [](win32::Handle) -> win32::Bool {
        if (!call("OpenClipboard", "OpenClipboard")) return 0;
        fake().open = true;
        fake().changed_while_open = false;
        return 1;
    };
    a.empty_clipboard = []() -> win32::Bool {
        if (!call("EmptyClipboard", "EmptyClipboard")) return 0;
        fake().clipboard.clear();
        // From sequence 1, an empty gives 2, one SetClipboardData gives 3 and the close gives 4.
        ++fake().sequence;
        fake().changed_while_open = true;
        return 1;
    };
    a.set_clipboard_data = [](unsigned format, win32::Handle memory) -> win32::Handle {
        if (!call("SetClipboardData " + std::to_string(format), "SetClipboardData " + std::to_string(format)))
            return nullptr;
        auto it = fake().globals.find(memory);
        if (it == fake().globals.end()) throw std::logic_error("SetClipboardData of unknown memory");
        // The clipboard takes over the block, so a later GlobalFree of the handle throws. When the
        // call fails above, the block stays in globals and the caller still has to free it.
        fake().clipboard[format] = std::move(it->second);
        fake().globals.erase(it);
        ++fake().sequence;
        fake().changed_while_open = true;
        return memory;
    };
    a.close_clipboard = []() -> win32::Bool {
        call("CloseClipboard", "CloseClipboard");
        // As on Windows: the synthesized formats added at the close raise the number once more.
        if (fake().changed_while_open) ++fake().sequence;
        fake().open = false;
        fake().changed_while_open = false;
        return 1;
    };
    a.get_clipboard_sequence_number = []() -> win32::Dword {
        fake().calls.push_back("GetClipboardSequenceNumber");
        return fake().sequence;
    };
    a.register_clipboard_format = [](const win32::Wchar* name) -> unsigned {
        const std::u16string text(name);
        // Narrows each unit to a char, which keeps the log readable for ASCII names only.
        std::string ascii(text.begin(), text.end());
        if (!call("RegisterClipboardFormatW " + ascii, "RegisterClipboardFormatW " + ascii)) return 0;
        // emplace leaves an existing name alone, so registering it again returns the same number.
        // New names get 0xC000, then 0xC001, and so on.
        auto [it, added] = fake().registered.emplace(text, 0xC000 + static_cast<unsigned>(fake().registered.size()));
        return it->second;
    };
    a.global_alloc = [](unsigned flags, std::size_t bytes) -> win32::Handle {
        if (!call("GlobalAlloc " + std::to_string(flags) + " " + std::to_string(bytes), "GlobalAlloc")) return nullptr;
        void* handle = reinterpret_cast<void*>(g_next_handle += 0x10);
        // The non-zero fill exposes unwritten bytes: text stored without its terminator ends in
        // 0xAAAA, and unicode_text throws.
        fake().globals[handle] = std::vector<unsigned char>(bytes, 0xAA);
        return handle;
    };
    a.global_lock = [](win32::Handle memory) -> void* {
        if (!call("GlobalLock", "GlobalLock")) return nullptr;
        // at() throws for a handle already freed or handed to the clipboard.
        return fake().globals.at(memory).data();
    };
    a.global_unlock = [](win32::Handle) -> win32::Bool { return call("GlobalUnlock", "GlobalUnlock"); };
    a.global_free = [](win32::Handle memory) -> win32::Handle {
        call("GlobalFree", "GlobalFree");
        if (fake().globals.erase(memory) == 0) throw std::logic_error("GlobalFree of unknown memory");
        return nullptr;
    };
    a.get_system_windows_directory = [](win32::Wchar* buffer, unsigned size) -> unsigned {
        fake().calls.push_back("GetSystemWindowsDirectoryW " + std::to_string(size));
        const auto& dir = fake().windows_directory;
        if (!dir) return 0;
        auto& odd = fake().reported_directory_lengths;
        // Each queued answer is used once, in order, and leaves the buffer unwritten.
        if (!odd.empty()) {
            const unsigned n = odd.front();
            odd.erase(odd.begin());
            return n;
        }
        // The needed size counts the terminator, the success result does not. For the 10 units of
        // C:\Windows, a buffer of 10 gets the answer 11, and a buffer of 11 is filled and gets 10.
        if (dir->size() + 1 > size) return static_cast<unsigned>(dir->size() + 1);
        std::memcpy(buffer, dir->c_str(), (dir->size() + 1) * sizeof(win32::Wchar));
        return static_cast<unsigned>(dir->size());
    };
    return a;
}

win32::Api g_api = make_api();

}  // namespace

// The Windows bodies' table in the Linux tests.
const win32::Api& win32::api() {
    static win32::Api api;
    // Refreshed on each call, so a changed has_wer or has_package_call shows at the next api().
    // Every caller shares this one object, including those holding an earlier reference.
    api = g_api;
    if (g_fake != nullptr && !g_fake->has_wer) {
        // A null entry stands for a Windows without the function.
        api.wer_register_excluded_memory_block = nullptr;
        api.wer_unregister_excluded_memory_block = nullptr;
    } else {
        api.wer_register_excluded_memory_block = [](const void*, win32::Dword size) -> win32::Hresult {
            fake().calls.push_back("WerRegisterExcludedMemoryBlock " + std::to_string(size));
            return fake().wer_result;
        };
        api.wer_unregister_excluded_memory_block = [](const void*) -> win32::Hresult {
            fake().calls.push_back("WerUnregisterExcludedMemoryBlock");
            return 0;
        };
    }
    if (g_fake != nullptr && !g_fake->has_package_call) {
        api.get_current_package_full_name = nullptr;
    } else {
        api.get_current_package_full_name = [](std::uint32_t* length, win32::Wchar* name) -> long {
            // Logs the caller's length before it is overwritten below. The name buffer is never
            // filled.
            fake().calls.push_back(std::string("GetCurrentPackageFullName ") + std::to_string(*length) +
                                   (name == nullptr ? " null" : " buffer"));
            *length = fake().package_length;
            return fake().package_result;
        };
    }
    return api;
}

namespace testing {

FakeWin32::FakeWin32() {
    // Throws before the pointer changes, so the first fake stays installed.
    if (g_fake != nullptr) throw std::logic_error("one FakeWin32 at a time");
    g_fake = this;
}

FakeWin32::~FakeWin32() {
    // Frees what the code under test never released; regions holds raw calloc pointers, unlike the
    // vectors in globals and clipboard.
    for (auto& [p, size] : regions) std::free(p);
    g_fake = nullptr;
}

// A plain prefix match on the whole entry, so "SetClipboardData 1" also finds "SetClipboardData
// 13".
std::vector<std::string> FakeWin32::calls_of(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls)
        if (c.starts_with(prefix)) out.push_back(c);
    return out;
}

std::optional<std::u16string> FakeWin32::unicode_text() const {
    auto it = clipboard.find(win32::kCfUnicodeText);
    if (it == clipboard.end()) return std::nullopt;
    // Two bytes per unit: "ab" is held as 6 bytes, read as 3 units and returned as 2.
    std::u16string text(it->second.size() / 2, u'\0');
    std::memcpy(text.data(), it->second.data(), text.size() * 2);
    if (text.empty() || text.back() != u'\0') throw std::logic_error("CF_UNICODETEXT without its zero unit");
    text.pop_back();
    return text;
}

void FakeWin32::other_program_copies(const std::u16string& text) {
    clipboard.clear();
    std::vector<unsigned char> bytes((text.size() + 1) * 2, 0);
    std::memcpy(bytes.data(), text.c_str(), bytes.size());
    clipboard[win32::kCfUnicodeText] = std::move(bytes);
    // Rises as an empty, a set and a close would, but logs no calls.
    sequence += 3;
}

}  // namespace testing
}  // namespace tarnwick
