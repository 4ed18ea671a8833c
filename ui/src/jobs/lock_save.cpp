#include "jobs/lock_save.h"

#include <optional>
#include <string>
#include <utility>

#include "jobs/vault_write.h"
#include "log.h"
#include "storage/unwritten.h"

namespace tarnwick::jobs {

Result<void, storage::StorageError> save_unsaved(state::VaultSession& session) {
    if (session.read_only || !session.unsaved()) return {};
    if (auto saved = seal_session_vault(session); !saved.has_value()) return fail(std::move(saved.error()));
    session.saved_updated_at = session.vault.updated_at;
    return {};
}

std::optional<std::string> save_before_lock(state::VaultSession& session) {
    if (session.read_only || !session.unsaved()) return std::nullopt;
    SecretBytes unwritten;
    const auto saved = seal_session_vault(session, &unwritten);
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
