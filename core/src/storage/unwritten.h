// The one vault envelope that a lock could not write (a full disk, say), held for this process
// so that locking never costs the edits made since the last save. It is sealed under the session
// key, so holding it in ordinary memory reveals nothing; only an unlock that derives the same key
// can open it again. Never written anywhere by this module.
#pragma once

#include <optional>

#include "hardening.h"
#include "secret.h"
#include "vault.h"

namespace tarnwick::storage {

// Replaces whatever envelope was kept before: the latest unwritten state is the one that counts.
void keep_unwritten_envelope(SecretBytes envelope_text);
bool has_unwritten_envelope();
void drop_unwritten_envelope();

// After an unlock of file_vault under master_key: the kept vault when it opens under that key, is
// the same vault and is newer than the file (higher serial, or the same serial and a later
// updated_at); it is then no longer kept. A kept envelope that opens but is not newer is stale
// and dropped; one that does not open, or holds another vault, stays kept.
std::optional<vault::Vault> take_unwritten_vault(const vault::Vault& file_vault,
                                                 const hardening::LockedKey& master_key);

}  // namespace tarnwick::storage
