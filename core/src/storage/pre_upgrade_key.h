// The pre-upgrade key: the master key and parameters in force before the last format upgrade,
// kept in memory only so that sync can still open the cloud copy that is in the old form until
// the upgraded vault is uploaded. One process-wide record; it is never written anywhere.
#pragma once

#include <optional>

#include "hardening.h"
#include "storage/kdf.h"

namespace tarnwick::storage {

struct PreUpgradeKey {
    KdfParams params;
    hardening::SharedKey key;
};

// Replaces the record's content, letting go of any key it held before.
void set_pre_upgrade_key(KdfParams params, hardening::SharedKey key);
// Empties the record, letting go of its key handle.
void clear_pre_upgrade_key();
bool has_pre_upgrade_key();
// A copy of the record with its own handle to the key, so a caller can use the key after the
// record's lock is released and even after the record is cleared.
std::optional<PreUpgradeKey> retained_pre_upgrade_key();

}  // namespace tarnwick::storage
