// The file work of the two cloud decision dialogs, on a worker while the dialog keeps drawing: the
// save of the session's pending edits, then the resolution of the staged copy (kept, accepted and
// reopened, or adopted under the other device's passphrase, which derives a key). The frame polls
// the job's channel and applies the outcome to the session; a job whose session ended (a lock)
// does its file work only if it had started it, and its outcome falls on the floor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hardening.h"
#include "jobs/job.h"
#include "result.h"
#include "secret.h"
#include "state/runtime.h"
#include "storage/adoption.h"
#include "storage/errors.h"
#include "storage/open.h"
#include "vault.h"

namespace tarnwick::jobs {

enum class CloudDecisionKind : std::uint8_t {
    SaveOnly,      // the pending edits, before a lock
    KeepLocal,     // this device's copy stays; the staged one goes
    AcceptRemote,  // the staged copy replaces this device's, which is then reopened
    Adopt,         // the staged copy opened with the other device's passphrase, this device's edits merged
};

struct CloudDecisionWork {
    CloudDecisionKind kind = CloudDecisionKind::SaveOnly;
    // The session's vault when it had unsaved edits: saved first, and nothing else runs if that fails.
    std::optional<vault::Vault> unsaved;
    hardening::SharedKey key;
    SecretString passphrase;  // Adopt only
    bool skip_identity_check = false;
    state::Runtime runtime;
};

struct CloudDecisionOutcome {
    std::optional<storage::StorageError> save_error;  // set: the pending edits were not saved, nothing else ran
    bool resolved = false;                            // KeepLocal and AcceptRemote: the staged copy was resolved
    std::optional<storage::OpenedVault> reopened;     // AcceptRemote: the accepted file, opened again
    std::optional<Result<storage::AdoptedVault, storage::StorageError>> adopted;
    std::optional<std::string> local_etag;  // after a kept copy
    bool pending_upload = false;            // the vault on this device is marked for upload
};

// What the dialog holds while the job runs.
struct CloudDecisionJob : Handle<CloudDecisionOutcome> {
    CloudDecisionKind kind = CloudDecisionKind::SaveOnly;
    hardening::SharedKey key_at_start;
    std::optional<std::uint64_t> saves_updated_at;  // the updated_at of the pending edits it saves
    bool biometric_was_on = false;                  // as it was before the work
};

// Starts the job (jobs::start); "failed to spawn thread" stops the program when none can be started.
std::shared_ptr<CloudDecisionJob> start_cloud_decision(CloudDecisionWork work);

// The outcome once it arrived, taking the job out of `slot`; nothing while it runs, nor when
// jobs::poll dropped it (the slot is emptied then too).
std::optional<CloudDecisionOutcome> poll_cloud_decision(std::shared_ptr<CloudDecisionJob>& slot);

// The job's body; the passphrase is wiped at its end.
CloudDecisionOutcome cloud_decision_thread(CloudDecisionWork& work);

namespace testing {
// Runs after an accepted remote has been written and before it is reopened: where a test makes
// that reopen fail. Not for production code.
void set_before_reopen_hook(std::function<void()> hook);
}  // namespace testing

}  // namespace tarnwick::jobs
