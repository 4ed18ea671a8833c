/*
 * Maps clipboard errors to fixed user texts and computes the keyed digest by which copied content
 * can be recognised later.
 */
#include "clipboard.h"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "random.h"

namespace tarnwick::clipboard {
namespace {

std::mutex g_key_mutex;
std::optional<std::array<unsigned char, crypto_auth_hmacsha256_KEYBYTES>> g_key;  // CLIPBOARD_KEY

}  // namespace

std::string_view user_text(ClipboardError e) {
    switch (e) {
        case ClipboardError::NoLinuxUtility:
            return kNoLinuxUtilityText;
        case ClipboardError::OpenFailed:
            return "Failed to open Windows clipboard";
        case ClipboardError::EmptyFailed:
            return "Failed to empty Windows clipboard";
        case ClipboardError::AllocFailed:
            return "Failed to allocate Windows clipboard memory";
        case ClipboardError::LockFailed:
            return "Failed to lock Windows clipboard memory";
        case ClipboardError::SetTextFailed:
            return "Failed to set Windows clipboard text";
    }
    return "Clipboard error";
}

Digest content_digest(std::span<const unsigned char> bytes) {
    crypto_init();
    crypto_auth_hmacsha256_state state;
    {
        // Held so that two first callers cannot draw different keys, which would make digests of
        // the same text differ; the hashing below uses only local state.
        std::lock_guard lock(g_key_mutex);
        if (!g_key) {
            g_key.emplace();
            random::fill(*g_key);
        }
        crypto_auth_hmacsha256_init(&state, g_key->data(), g_key->size());
    }
    // Longer content is cut, so two texts of 70000 bytes that differ only after byte 65536 get the
    // same digest.
    const auto n = std::min(bytes.size(), kCompareLimit);
    crypto_auth_hmacsha256_update(&state, bytes.data(), n);
    Digest out{};
    crypto_auth_hmacsha256_final(&state, out.data());
    // The state carries key-derived data, so it is wiped before returning.
    sodium_memzero(&state, sizeof state);
    return out;
}

}  // namespace tarnwick::clipboard
