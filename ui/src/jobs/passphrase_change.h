// The Master Passphrase change: the refusals that need no key and the plan in the frame, then one
// job while the dialog keeps drawing: the keys derived, then the session's vault re-keyed and
// saved through storage::apply_passphrase_change under the screen-state lock, which every other
// writer of local_vault.enc holds while it writes, and only while the session it started for is
// current.
#pragma once

#include <cstdint>
#include <memory>

#include "hardening.h"
#include "jobs/job.h"
#include "result.h"
#include "secret.h"
#include "state/state.h"
#include "storage/errors.h"
#include "storage/passphrase_change.h"

namespace tarnwick::jobs {

using ChangeHandle = Handle<Result<storage::PassphraseChangeResult, storage::StorageError>>;
using ChangeChannel = Channel<ChangeHandle::Message>;

// A change the dialog waits for: the plan it derives for and the session key the current
// passphrase is checked against.
struct PassphraseChangeJob : ChangeHandle {
    storage::PassphraseChangePlan plan;
    hardening::SharedKey session_key;
    bool biometric_was_on = false;  // as it was before the change, which turns it off
};

// The job's body: the derivation; its copies of the passphrases are wiped at its end.
Result<hardening::SharedKey, storage::StorageError> derive_passphrase_change_thread(
    SecretString& current, SecretString& replacement, const storage::PassphraseChangePlan& plan,
    const hardening::SharedKey& session_key);

// The refusals that need no key first, as the core orders them; then the plan, and the worker
// gets its own copies of the passphrases and the shared screen state whose session it re-keys.
Result<std::shared_ptr<PassphraseChangeJob>, storage::StorageError> start_passphrase_change(
    const SecretString& current, const SecretString& replacement, const state::VaultSession& session,
    const state::SharedAppState& shared);

// The derived key applied to the current session under the screen-state lock: its vault re-keyed
// and saved (both keys pass through the worker's frames, whose stack is wiped at its end).
// Refused as superseded when the session ended or its key is no longer the one the job started
// for.
Result<storage::PassphraseChangeResult, storage::StorageError> apply_passphrase_change(
    const storage::PassphraseChangePlan& plan, const hardening::SharedKey& session_key,
    std::uint64_t session_generation, hardening::SharedKey derived, const state::SharedAppState& shared);

}  // namespace tarnwick::jobs
