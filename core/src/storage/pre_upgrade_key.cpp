#include "storage/pre_upgrade_key.h"

#include <mutex>
#include <utility>

namespace tarnwick::storage {

namespace {

// Held only while the record is read or replaced; never while a key is used.
std::mutex g_pre_upgrade_mutex;
std::optional<PreUpgradeKey> g_pre_upgrade;

}  // namespace

void set_pre_upgrade_key(KdfParams params, hardening::SharedKey key) {
    std::optional<PreUpgradeKey> previous;
    {
        std::lock_guard lock(g_pre_upgrade_mutex);
        previous = std::exchange(g_pre_upgrade, PreUpgradeKey{std::move(params), std::move(key)});
    }
    // previous goes out of scope here, outside the lock: if it held the last handle, the page is
    // wiped and unmapped without blocking other readers of the record.
}

void clear_pre_upgrade_key() {
    std::optional<PreUpgradeKey> previous;
    {
        std::lock_guard lock(g_pre_upgrade_mutex);
        previous = std::exchange(g_pre_upgrade, std::nullopt);
    }
}

bool has_pre_upgrade_key() {
    std::lock_guard lock(g_pre_upgrade_mutex);
    return g_pre_upgrade.has_value() && g_pre_upgrade->key != nullptr;
}

std::optional<PreUpgradeKey> retained_pre_upgrade_key() {
    std::lock_guard lock(g_pre_upgrade_mutex);
    if (!g_pre_upgrade.has_value() || g_pre_upgrade->key == nullptr) return std::nullopt;
    return g_pre_upgrade;
}

}  // namespace tarnwick::storage
