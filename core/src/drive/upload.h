// The upload step of a save while Google Drive is connected: local_vault.enc written as the Drive
// copy will hold it (marked unsynced), the upload under the version-tag precondition, then the
// bookkeeping that clears the mark only when no newer save landed meanwhile. Also the two answers
// to a rollback warning: accept the waiting Drive copy, or keep the local vault and push it.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "drive/client.h"
#include "hardening.h"
#include "result.h"
#include "storage/errors.h"
#include "storage/kdf.h"
#include "vault.h"

namespace tarnwick::drive {

inline constexpr std::string_view kAcceptedRemote = "ACCEPTED_REMOTE";
inline constexpr std::string_view kKeptLocal = "KEPT_LOCAL";

// The given parameters, else the session's, else the recommended set. Unlike the plain save, the
// file's own parameters win: the upload must not re-seal under parameters the file was not made with.
storage::KdfParams kdf_or_session_default(const std::optional<storage::KdfParams>& params);

// The caller holds the client's lock. With a guard (the SESSION_GENERATION its caller saw) the
// file work runs under the SyncFlags lock and a changed generation ends it with SessionSuperseded.
// Returns the new version tag.
asio::awaitable<Result<std::string, storage::StorageError>> upload_local_vault(DriveClient& client,
                                                                               const vault::Vault& v,
                                                                               const hardening::LockedKey& key,
                                                                               std::string expected_etag,
                                                                               std::optional<std::uint64_t> guard);

// "ACCEPTED_REMOTE" or "KEPT_LOCAL". Without a client a kept vault is only marked for upload.
asio::awaitable<Result<std::string, storage::StorageError>> apply_rollback_decision(DriveClient* client,
                                                                                    const hardening::LockedKey& key,
                                                                                    bool accept);

// The vault screen's decision task: a blank or absent token (or accepting) decides offline;
// keeping with a token builds its own client for it.
asio::awaitable<Result<std::string, storage::StorageError>> resolve_pending_remote(
    std::optional<std::string> access_token, const hardening::LockedKey& key, bool accept);

namespace testing {
// Runs right after a successful transfer, before the bookkeeping: a test stands in for a save
// that lands during the upload. Not for production code.
void set_after_upload_hook(std::function<void()> hook);
}  // namespace testing

}  // namespace tarnwick::drive
