// The new vault's creation: the passphrase checks, the backup of a vault file it would write over,
// the derivation, the first local save (or, for a Drive vault, the token cache's seal) and the new
// session. It runs as a job (jobs::start, on a wiped stack) while the screen shows that it works,
// so no copy of the passphrase or the key passes through the GUI thread's frames.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "drive/client.h"
#include "jobs/job.h"
#include "secret.h"
#include "state/runtime.h"
#include "state/state.h"

namespace tarnwick::jobs {

struct CreateVaultRequest {
    const SecretString& passphrase;
    const SecretString& confirm;
    drive::SharedDriveClient drive_client;  // null for a vault kept on this device
    state::Runtime runtime;
    // The portable caution's "Don't display this caution again" goes into the new vault file.
    bool hide_caution = false;
};

// The message of the first step that fails, or the new session.
using CreateVaultOutcome = std::variant<std::string, std::unique_ptr<state::VaultSession>>;
[[nodiscard]] CreateVaultOutcome create_vault(const CreateVaultRequest& request);

// The creation the screen waits for; the worker holds its own copies of the passphrases, wiped at
// its end.
struct CreateVaultJob : Handle<CreateVaultOutcome> {};
[[nodiscard]] std::shared_ptr<CreateVaultJob> start_create_vault(const SecretString& passphrase,
                                                                 const SecretString& confirm,
                                                                 drive::SharedDriveClient drive_client,
                                                                 state::Runtime runtime, bool hide_caution);

}  // namespace tarnwick::jobs
