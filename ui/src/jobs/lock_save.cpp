#include "jobs/lock_save.h"

#include <optional>
#include <string>
#include <utility>

#include "hardening.h"
#include "log.h"
#include "storage/save.h"
#include "storage/unwritten.h"

namespace tarnwick::jobs {

Result<void, storage::StorageError> save_unsaved(state::VaultSession& session) {
    if (session.read_only || !session.unsaved()) return {};
    // The watchdog and the GUI thread live as long as the process: sealing the vault on their own
    // stacks would leave the session's subkeys and plaintext behind after the lock.
    std::optional<Result<void, storage::StorageError>> saved;
    hardening::run_on_wiped_stack([&] { saved.emplace(storage::save_vault_envelope(session.vault, *session.key)); });
    if (!saved->has_value()) return fail(std::move(saved->error()));
    session.saved_updated_at = session.vault.updated_at;
    return {};
}

std::optional<std::string> save_before_lock(state::VaultSession& session) {
    if (session.read_only || !session.unsaved()) return std::nullopt;
    SecretBytes unwritten;
    // Runs on the watchdog or the GUI thread, both as long-lived as save_unsaved's.
    std::optional<Result<void, storage::StorageError>> sealed;
    hardening::run_on_wiped_stack(
        [&] { sealed.emplace(storage::save_vault_envelope(session.vault, *session.key, &unwritten)); });
    const Result<void, storage::StorageError>& saved = *sealed;
    if (saved.has_value()) {
        session.saved_updated_at = session.vault.updated_at;
        return std::nullopt;
    }
    const std::string summary(saved.error().summary());
    log::warn(state::kLogTarget, "[Tarnwick UI] Auto-lock local save failed: " + summary);
    // The lock goes ahead (it is the promise made to the user), but the sealed vault stays in
    // memory, so the edits come back when the same passphrase opens the vault again in this run.
    if (unwritten.size() > 0) {
        storage::keep_unwritten_envelope(std::move(unwritten));
        // Only a smaller vault can be saved: the edits come back, but a save still waits for it.
        if (saved.error().kind() == storage::StorageError::Kind::VaultTooLarge)
            return "Warning: Could not save latest changes before auto-lock (" + saved.error().fmt() +
                   "); they come back when you unlock again";
        return "Warning: Could not save latest changes before auto-lock (" + summary +
               "); they will be saved after you unlock again";
    }
    return "Warning: Could not save latest changes before auto-lock (" + summary + ")";
}

}  // namespace tarnwick::jobs
