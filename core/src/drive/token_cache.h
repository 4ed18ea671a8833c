// The process-wide guards of tokencache.enc: the token-cache file lock, the key tag remembered for
// the current data directory, and the generation that rises each time the cache is deleted, so
// that a save started before a deletion never brings the file back. Loading, saving and
// re-keying the cache itself belong to the Drive sign-in code, not here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "hardening.h"
#include "storage/kdf.h"

namespace tarnwick::drive {

// Starts at 1; only delete_token_cache raises it.
std::uint64_t token_cache_generation();

// Under the file lock: raises the generation, forgets the key tag and securely deletes
// tokencache.enc in the data directory. Failures are ignored; callers rely on the file being gone.
void delete_token_cache();

// Under the file lock: securely deletes the token cache file at path, failures ignored. The
// generation stays: a sign-out or a scope failure retires only its own store, which it has
// already marked forgotten.
void delete_token_cache_file(const std::filesystem::path& path);

// Under the file lock: wipes and forgets the key tag remembered for the current data directory.
// Called whenever the data-directory override is set or cleared.
void reset_token_cache_flag();

// Re-seals tokencache.enc from the old master key to the new one, with the new parameters and,
// when given, the new salt text (absent when the salt stays, as after a format upgrade). Callers
// rely only on its completion.
// TODO: a stand-in that does nothing until the Drive sign-in code that writes the token cache
// exists; until then no build writes tokencache.enc, so there is nothing to re-seal.
void rekey_token_cache(const hardening::LockedKey& old_key, const hardening::LockedKey& new_key,
                       const storage::KdfParams& new_params, std::optional<std::string_view> new_salt);

}  // namespace tarnwick::drive
