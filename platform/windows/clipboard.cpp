// Windows bodies of the clearing clipboard over the Win32 table (win32.h).
#include "clipboard.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "scope_guard.h"
#include "secret.h"
#include "utf8.h"
#include "win32.h"

namespace tarnwick::clipboard {
namespace {

// Held only to read or write the number, never across a clipboard call.
std::mutex g_pending_mutex;
std::optional<win32::Dword> g_pending_clear;  // CLIPBOARD_PENDING_CLEAR

constexpr std::string_view kExclusionFormats[] = {
    "ExcludeClipboardContentFromMonitorProcessing",
    "CanIncludeInClipboardHistory",
    "CanUploadToCloudClipboard",
};

}  // namespace

void set_exclusion_format(std::string_view format_name) {
    const win32::Api& w = win32::api();
    std::u16string name(utf8::utf16_length(format_name), u'\0');
    utf8::encode_utf16(format_name, name.data());
    const unsigned format = w.register_clipboard_format(name.c_str());
    if (format == 0) return;
    win32::Handle memory = w.global_alloc(win32::kGmemMoveable, sizeof(std::uint32_t));
    if (memory == nullptr) return;
    void* locked = w.global_lock(memory);
    if (locked == nullptr) {
        (void)w.global_free(memory);
        return;
    }
    const std::uint32_t zero = 0;
    std::memcpy(locked, &zero, sizeof zero);
    (void)w.global_unlock(memory);
    if (w.set_clipboard_data(format, memory) == nullptr) (void)w.global_free(memory);
}

Result<void, ClipboardError> copy_text(std::string_view text) {
    const win32::Api& w = win32::api();
    // The units are the secret in another form: sized once so that no reallocation leaves a copy
    // behind, and wiped on every path out.
    std::vector<char16_t> units(utf8::utf16_length(text) + 1, u'\0');
    utf8::encode_utf16(text, units.data());
    ScopeGuard wipe([&units] { secure_wipe(units.data(), units.size() * sizeof(char16_t)); });
    const std::size_t bytes = units.size() * sizeof(char16_t);

    if (w.open_clipboard(nullptr) == 0) return fail(ClipboardError::OpenFailed);
    ScopeGuard close([&w] { (void)w.close_clipboard(); });
    if (w.empty_clipboard() == 0) return fail(ClipboardError::EmptyFailed);
    win32::Handle memory = w.global_alloc(win32::kGmemMoveable, bytes);
    if (memory == nullptr) return fail(ClipboardError::AllocFailed);
    void* locked = w.global_lock(memory);
    if (locked == nullptr) {
        (void)w.global_free(memory);
        return fail(ClipboardError::LockFailed);
    }
    std::memcpy(locked, units.data(), bytes);
    (void)w.global_unlock(memory);
    if (w.set_clipboard_data(win32::kCfUnicodeText, memory) == nullptr) {
        (void)w.global_free(memory);
        return fail(ClipboardError::SetTextFailed);
    }
    for (std::string_view format : kExclusionFormats) set_exclusion_format(format);
    // Closing raises the number again once text was placed (the system adds its synthesized
    // formats), so the number is read after the close: read before it, it would never match and
    // the copied secret would stay on the clipboard.
    std::move(close).invoke();
    const win32::Dword sequence = w.get_clipboard_sequence_number();
    std::move(wipe).invoke();
    std::lock_guard lock(g_pending_mutex);
    g_pending_clear = sequence;
    return {};
}

Result<bool, ClipboardError> clear_if_unchanged() {
    const win32::Api& w = win32::api();
    std::optional<win32::Dword> remembered;
    {
        std::lock_guard lock(g_pending_mutex);
        remembered = std::exchange(g_pending_clear, std::nullopt);
    }
    if (!remembered || w.get_clipboard_sequence_number() != *remembered) return false;
    if (w.open_clipboard(nullptr) == 0) {
        std::lock_guard lock(g_pending_mutex);
        // A copy made meanwhile keeps its own number.
        if (!g_pending_clear) g_pending_clear = remembered;
        return fail(ClipboardError::OpenFailed);
    }
    const bool unchanged = w.get_clipboard_sequence_number() == *remembered;
    if (unchanged) (void)w.empty_clipboard();
    (void)w.close_clipboard();
    return unchanged;
}

namespace testing {
void reset() {
    std::lock_guard lock(g_pending_mutex);
    g_pending_clear.reset();
}
}  // namespace testing

}  // namespace tarnwick::clipboard
