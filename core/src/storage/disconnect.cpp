/*
 * Cuts the local vault loose from its Drive copy in three stages: files that exist only for sync
 * are deleted, sync members are removed from the vault file's header, and the sealed sync state is
 * cleared. The first two need no key; the last runs only when one is given. Failures are ignored,
 * so one failed stage does not stop the next.
 */
#include "storage/disconnect.h"

#include "core/paths.h"
#include "fsutil.h"
#include "storage/base_snapshot.h"
#include "storage/envelope.h"
#include "storage/local_state.h"
#include "storage/open.h"
#include "storage/remote_copies.h"
#include "storage/save.h"
#include "storage/token_cache_link.h"

namespace tarnwick::storage {

void disconnect_sync(const hardening::LockedKey* master_key) {
    delete_linked_token_cache();
    const std::filesystem::path vault_path = core::local_vault_path();
    (void)fsutil::secure_delete(etag_sidecar_path(vault_path));
    (void)fsutil::secure_delete(core::pending_remote_path());
    (void)fsutil::secure_delete(base_snapshot_path());

    if (auto bytes = read_vault_file(vault_path); bytes.has_value()) {
        auto envelope = parse_envelope(bytes->span());
        // Tests presence, not value: a stored unsynced_changes of false also causes a rewrite,
        // while a file with neither member is left untouched.
        if (envelope.has_value() && (envelope->etag || envelope->unsynced_changes)) {
            envelope->etag.reset();
            envelope->unsynced_changes.reset();
            if (auto text = envelope_to_json(*envelope); text.has_value())
                (void)fsutil::write_atomic(vault_path, text->span());
        }
    }

    if (master_key == nullptr) return;
    // Held from the read to the write, so that no other holder of this lock can change the record
    // in between and have its update overwritten.
    const auto lock = lock_file_mutex();
    std::optional<LocalVaultState> s = read_local_state(*master_key);
    if (!s) return;
    // The high-water marks stay: they are what keeps a later reconnect from adopting an older copy.
    s->last_synced_etag.reset();
    s->last_synced_serial.reset();
    s->last_synced_salt.reset();
    s->superseded_remote_etag.reset();
    s->pre_upgrade_payload_sha256.reset();
    s->google_account_email.reset();
    s->base_snapshot_serial.reset();
    s->base_snapshot_sha256.reset();
    (void)write_local_state(*s, *master_key);
}

}  // namespace tarnwick::storage
