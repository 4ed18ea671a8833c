// The Master Passphrase change: the refusals that need no key and the plan, then the keys derived
// on a worker (a jobs::start job) while the dialog keeps drawing, then, back on the GUI thread,
// the re-key and save through storage::apply_passphrase_change. It never writes a file from the
// worker: the background save writes the same file.
#pragma once

#include <memory>

#include "hardening.h"
#include "jobs/job.h"
#include "result.h"
#include "secret.h"
#include "state/state.h"
#include "storage/errors.h"
#include "storage/passphrase_change.h"

namespace tarnwick::jobs {

using DerivationJob = Handle<Result<hardening::SharedKey, storage::StorageError>>;
using DerivationChannel = Channel<DerivationJob::Message>;

// A derivation the dialog waits for: the plan it derives for and the session key the current
// passphrase is checked against.
struct PassphraseChangeJob : DerivationJob {
    storage::PassphraseChangePlan plan;
    hardening::SharedKey session_key;
};

// The job's body: the derivation; its copies of the passphrases are wiped at its end.
Result<hardening::SharedKey, storage::StorageError> derive_passphrase_change_thread(
    SecretString& current, SecretString& replacement, const storage::PassphraseChangePlan& plan,
    const hardening::SharedKey& session_key);

// The refusals that need no key first, as the core orders them; then the plan, and the worker
// gets its own copies of the passphrases.
Result<std::shared_ptr<PassphraseChangeJob>, storage::StorageError> start_passphrase_change(
    const SecretString& current, const SecretString& replacement, const state::VaultSession& session);

// The derived key applied to the session: its vault re-keyed and saved, on a stack that is wiped
// afterwards (both keys pass through its frames). Refused as superseded when the session's key is
// no longer the one the job started for.
Result<storage::PassphraseChangeResult, storage::StorageError> apply_passphrase_change(const PassphraseChangeJob& job,
                                                                                       hardening::SharedKey derived,
                                                                                       state::VaultSession& session);

}  // namespace tarnwick::jobs
