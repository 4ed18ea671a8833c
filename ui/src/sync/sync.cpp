#include "sync/sync.h"

#include <algorithm>
#include <system_error>

#include "clock.h"
#include "drive/paths.h"
#include "gui/repaint.h"
#include "storage/local_state.h"
#include "storage/open.h"

namespace tarnwick::sync {

views::vault::VaultModal load_pending_prompt(const vault::Vault& session_vault, const hardening::LockedKey& key) {
    namespace modal = views::vault::modal;
    const auto path = drive::pending_remote_path();
    std::error_code ec;
    (void)std::filesystem::symlink_status(path, ec);
    if (ec) return modal::None{};
    auto bytes = storage::read_vault_file(path);
    if (!bytes.has_value()) return modal::RemoteRekeyed{};
    auto opened = storage::open_vault_envelope(bytes->span(), key);
    if (!opened.has_value()) return modal::RemoteRekeyed{};
    std::uint64_t local = session_vault.serial_number;
    if (const auto st = storage::read_local_state(key)) local = std::max(local, st->max_serial);
    return modal::RollbackWarning{opened->vault.serial_number, local};
}

void request_sync(const state::SharedAppState& shared, const SharedSyncActivity& /*activity*/,
                  const app::Runtime& /*runtime*/, const hardening::SharedKey& /*key*/, const std::string& /*salt*/) {
    // No Drive client exists in this build: say so rather than pretend to sync.
    std::lock_guard lock(shared->mutex);
    if (state::VaultSession* session = state::session_of(shared->state)) {
        session->toast = state::Toast{std::string(kDriveUnavailable), app::now()};
    }
    gui::request_repaint();
}

}  // namespace tarnwick::sync
