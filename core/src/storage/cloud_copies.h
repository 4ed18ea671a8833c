// The other Tarnwick_data.enc files a listing can find beside the one sync writes (two devices
// that each created one while the first was not yet visible, a file restored by hand): each that
// holds this same vault under this key is merged into the vault sync keeps, and deleted once an
// upload that carries it has landed. A file of another vault, or one the key does not open, is
// never merged and never deleted.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "drive/client.h"
#include "hardening.h"
#include "result.h"
#include "storage/errors.h"
#include "vault.h"

namespace tarnwick::storage {

// A pass reads at most this many of the other files; the rest wait for the next pass.
inline constexpr std::size_t kMostMergedCopies = 8;

struct CloudCopy {
    std::string file_id;
    std::string etag;  // the tag it had when it was read
    vault::Vault vault;
};

// The other files of the client's last listing that open with the key and hold the vault with this
// effective id. A file that cannot be read now is left for a later pass.
asio::awaitable<std::vector<CloudCopy>> read_other_vault_copies(drive::DriveClient& client,
                                                                const hardening::LockedKey& master_key,
                                                                std::string vault_id);

// `into` with every copy merged in without an ancestor: `into` stands as it is, what a copy adds
// is kept and what it holds differently becomes a "(Conflict Copy)". The salt stays into's.
Result<vault::Vault, StorageError> merge_vault_copies(const vault::Vault& into, const std::vector<CloudCopy>& copies,
                                                      const hardening::LockedKey& master_key);

// The copies become the client's merged copies: deleted after its next landed upload, each only
// while it still has the tag it was read with. Logs what was merged.
void mark_copies_merged(drive::DriveClient& client, const std::vector<CloudCopy>& copies);

}  // namespace tarnwick::storage
