// What the shell uses of the sync controller: starting a sync pass and building the pending
// cloud-decision dialog from the staged remote copy. Until the Drive client exists a sync pass
// has nothing to talk to: request_sync starts none and tells the session so.
#pragma once

#include <string>
#include <string_view>

#include "hardening.h"
#include "runtime.h"
#include "state.h"
#include "sync/flags.h"
#include "vault.h"
#include "views/vault_modal.h"

namespace tarnwick::sync {

// What the program says wherever Google Drive sync would start.
inline constexpr std::string_view kDriveUnavailable = "Google Drive sync is not available in this build yet.";

// The dialog the staged remote copy (local_vault.enc.pending_remote) calls for: None without the
// file; RemoteRekeyed when it cannot be read or does not open with the session key;
// RollbackWarning with the remote's serial and the local high-water serial otherwise.
views::vault::VaultModal load_pending_prompt(const vault::Vault& session_vault, const hardening::LockedKey& key);

// Starts a sync pass for the session unless one runs.
void request_sync(const state::SharedAppState& shared, const SharedSyncActivity& activity, const app::Runtime& runtime,
                  const hardening::SharedKey& key, const std::string& salt);

}  // namespace tarnwick::sync
