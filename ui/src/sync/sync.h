// The sync controller: the two kinds of Drive worker (connect-and-first-sync, sync now), their
// admission through the session's activity text, and the shared steps both use. Nothing here
// draws or touches the App: the screens and the shell call in, and the tasks change the shared
// screen state only under its mutex and only while the generations they captured still hold.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "drive/client.h"
#include "hardening.h"
#include "secret.h"
#include "state/runtime.h"
#include "state/state.h"
#include "state/sync_flags.h"
#include "state/vault_modal.h"
#include "vault.h"

namespace tarnwick::sync {

inline constexpr std::string_view kCheckingText = "Checking Google Drive...";
inline constexpr std::string_view kAuthorizingText = "Authorizing Google Drive in browser...";
inline constexpr std::string_view kSyncingText = "Syncing with Google Drive...";
inline constexpr std::string_view kSignInCancelledToast = "Google Drive sign-in cancelled.";
inline constexpr std::string_view kAuthIncompleteToast =
    "Google Drive authorization did not complete — staying in local mode.";
inline constexpr std::string_view kUnreachableToast = "Could not reach Google Drive — operating in local mode.";
inline constexpr std::string_view kOfflineToast = "Could not reach Google Drive — operating in offline local mode.";
inline constexpr std::string_view kMergedToast = "Synced (merged concurrent changes)";
// Google refused the sign-in itself (revoked, expired or reset): only a new sign-in helps.
inline constexpr std::string_view kSignInExpiredToast =
    "Google Drive sign-in is no longer valid — click Reconnect to sign in again.";
inline constexpr std::string_view kSignInExpiredStatus = "Status: Google Drive sign-in no longer valid";
inline constexpr std::string_view kCorruptedCloudText = "Cloud vault corrupted or password mismatch.";
inline constexpr std::string_view kThreadFailedText = "Could not start a background task: ";

// The dialog the staged remote copy (local_vault.enc.pending_remote) calls for: None without the
// file; RemoteRekeyed when it cannot be read or does not open with the session key;
// RollbackWarning with the remote's serial and the local high-water serial otherwise.
state::VaultModal load_pending_prompt(const vault::Vault& session_vault, const hardening::LockedKey& key);

// Starts at most one sync pass for the session (the activity text is the admission check). A
// thread that cannot be started skips the pass: the activity text is cleared and the session
// gets a toast.
void request_sync(const state::SharedAppState& shared, const state::SharedSyncActivity& activity,
                  const state::Runtime& runtime, const hardening::SharedKey& key, const std::string& salt);

// Starts the connect worker: from the welcome screen without a key, after a token-cache unlock
// with the key and the vault salt. A thread that cannot be started stores the error screen with
// the reason.
void spawn_connect_worker(const state::SharedAppState& shared, const state::Runtime& runtime,
                          const state::SharedAuthUrlSlot& slot, hardening::SharedKey key,
                          std::optional<std::string> salt);

// True when the cloud copy with this version tag need not be downloaded: nothing pending, nothing
// unsynced, the local tag and the local sync state both name exactly this revision of this vault.
bool remote_unchanged_since_last_sync(std::span<const unsigned char> local_text, const vault::Vault& v,
                                      const hardening::LockedKey& key, std::string_view remote_tag);

// Removes local_vault.enc.pending_remote and the version-tag sidecar beside the vault file.
void clear_pending_remote(const std::filesystem::path& local_vault);

std::string salt_or_new(const std::optional<std::string>& salt);

// A copy of an envelope that reconciling is about to replace, kept as a conflict backup (none for
// an empty text). A backup that cannot be written does not stop the pass.
void keep_conflict_backup(std::span<const unsigned char> envelope_bytes);

// The inputs of one sync pass, captured when it was requested.
struct SyncPass {
    std::string salt;
    state::SharedSyncActivity activity;
    state::SharedAppState shared;
    state::Runtime runtime;
    hardening::SharedKey key;
    std::uint64_t session_generation = 0;
    std::uint64_t sync_generation = 0;
};

asio::awaitable<void> sync_now_task(SyncPass pass);

// 0: dealt with, the session keeps this pass's client; 1: the pass ends without a client (newer
// format); 2: the session was not current, nothing applied.
std::uint8_t apply_downloaded_remote(std::span<const unsigned char> remote, const std::string& tag,
                                     const vault::Vault& snapshot, const std::optional<SecretBytes>& local_text,
                                     const hardening::SharedKey& key, std::uint64_t session_generation,
                                     std::uint64_t sync_generation, const state::SharedAppState& shared);

struct ConnectInputs {
    state::SharedAppState shared;
    state::SharedAuthUrlSlot slot;
    hardening::SharedKey key;
    std::optional<std::string> salt;
    std::uint64_t session_generation = 0;
};

asio::awaitable<void> connect_and_sync_task(ConnectInputs in);

namespace testing {
// Makes every worker thread this module starts fail to start, as when the system has none left.
void set_spawn_fails(bool fails);
}  // namespace testing

}  // namespace tarnwick::sync
