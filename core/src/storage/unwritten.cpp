/*
 * Holds at most one sealed envelope in a process-wide slot, which the functions here reach only
 * under one mutex, and after an unlock decides whether its vault replaces the one read from disk.
 */
#include "storage/unwritten.h"

#include <mutex>
#include <utility>

#include "storage/open.h"

namespace tarnwick::storage {

namespace {

std::mutex g_mutex;
std::optional<SecretBytes> g_envelope;

}  // namespace

void keep_unwritten_envelope(SecretBytes envelope_text) {
    std::lock_guard lock(g_mutex);
    g_envelope = std::move(envelope_text);
}

bool has_unwritten_envelope() {
    std::lock_guard lock(g_mutex);
    return g_envelope.has_value();
}

void drop_unwritten_envelope() {
    std::lock_guard lock(g_mutex);
    g_envelope.reset();
}

std::optional<vault::Vault> take_unwritten_vault(const vault::Vault& file_vault,
                                                 const hardening::LockedKey& master_key) {
    std::lock_guard lock(g_mutex);
    if (!g_envelope) return std::nullopt;
    auto opened = open_vault_envelope(g_envelope->span(), master_key);
    if (!opened.has_value()) return std::nullopt;
    vault::Vault kept = std::move(opened->vault);
    if (!(kept.effective_vault_id() == file_vault.effective_vault_id())) return std::nullopt;
    // Against a file at serial 7, a kept serial 8 wins whatever its time, while a kept 7 needs a
    // later updated_at; an exact tie goes to the file.
    const bool newer = kept.serial_number > file_vault.serial_number ||
                       (kept.serial_number == file_vault.serial_number && kept.updated_at > file_vault.updated_at);
    // Cleared before the result is used, so a stale vault leaves the slot too.
    g_envelope.reset();
    if (!newer) return std::nullopt;
    return kept;
}

}  // namespace tarnwick::storage
