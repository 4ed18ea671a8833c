// The vault screen's names for the types of its state (ui/src/state), which the shared screen
// state holds and so cannot take from the views.
#pragma once

#include "state/tree_cache.h"
#include "state/vault_modal.h"

namespace tarnwick::views::vault {

namespace modal = state::modal;
using state::EntryFormBuffers;
using state::ImportJob;
using state::is_entry_form;
using state::is_pending_cloud_decision;
using state::kSecretReserve;
using state::PasswordGeneratorState;
using state::RevealedPassword;
using state::runs_cloud_decision;
using state::SettingsSnapshot;
using state::TreeCache;
using state::TreePin;
using state::VaultModal;

}  // namespace tarnwick::views::vault
