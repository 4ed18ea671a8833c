/*
 * Turns a passphrase typed twice into either an error message or a ready session. The checks run
 * first, then the backup of an existing file, the derivation and the first write. A null
 * drive_client selects the local route, which saves the vault file; otherwise only the token cache
 * is written, sealed with the new master key. start_create_vault runs all this on a worker through
 * create_vault.
 */
#include "jobs/create_vault.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/paths.h"
#include "hardening.h"
#include "jobs/caution_choice.h"
#include "storage/create.h"
#include "storage/open.h"
#include "storage/remote_copies.h"
#include "storage/save.h"
#include "sync/drive_unlock.h"

namespace tarnwick::jobs {
namespace {

// Keeps the bytes of a vault file that creation would write over, as a conflict backup: after a
// Cancel on an unreadable vault, or from portable mode, the per-user folder may still hold one.
void keep_existing_vault() {
    const auto path = core::local_vault_path();
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as no file,
    // and creation goes on without a backup.
    if (!std::filesystem::exists(path, ec)) return;
    if (auto bytes = storage::read_vault_file(path); bytes.has_value())
        (void)storage::save_conflict_backup(bytes->span());
}

CreateVaultOutcome create(const CreateVaultRequest& request) {
    // Only the local route writes the vault file here, so a Drive vault skips this test.
    if (!request.drive_client && !core::vault_location_writable()) {
        return std::string("Cannot create vault: Target USB drive or folder is read-only / write-protected.");
    }
    if (!(request.passphrase == request.confirm)) return std::string("Passphrases do not match!");
    // Checked before anything is written: the policy refusal must not leave a backup behind.
    if (auto policy = storage::check_passphrase_policy(request.passphrase.bytes()); !policy.has_value()) {
        return policy.error().fmt();
    }
    keep_existing_vault();
    auto created = storage::create_vault(request.passphrase.bytes());
    if (!created.has_value()) return created.error().fmt();
    // Stays 0 on the Drive route, where no local save has taken place.
    std::uint64_t saved_updated_at = 0;
    if (!request.drive_client) {
        if (auto saved = storage::save_vault_envelope(created->vault, *created->master_key); !saved.has_value()) {
            return "Failed to save vault locally: " + saved.error().fmt();
        }
        // Comes after the save, since the choice is stored in the file that the save writes.
        if (request.hide_caution) store_caution_choice_in_vault_file(true);
        saved_updated_at = created->vault.updated_at;
    } else {
        sync::save_token_cache_blocking(request.runtime, request.drive_client, created->master_key,
                                        std::string(created->vault.salt.view()), state::SESSION_GENERATION.load(),
                                        state::SYNC_GENERATION.load());
    }
    // The vault is moved out here, so its salt and updated_at have to be read above this point.
    auto session = std::make_unique<state::VaultSession>(std::move(created->vault), created->master_key);
    session->drive_client = request.drive_client;
    session->saved_updated_at = saved_updated_at;
    return session;
}

}  // namespace

CreateVaultOutcome create_vault(const CreateVaultRequest& request) {
    CreateVaultOutcome outcome;
    // `outcome` lives in the caller's frame, so the result outlasts the stack that is wiped when
    // the lambda returns.
    hardening::run_on_wiped_stack([&] { outcome = create(request); });
    return outcome;
}

std::shared_ptr<CreateVaultJob> start_create_vault(const SecretString& passphrase, const SecretString& confirm,
                                                   drive::SharedDriveClient drive_client, state::Runtime runtime,
                                                   bool hide_caution) {
    auto job = std::make_shared<CreateVaultJob>();
    static_cast<Handle<CreateVaultOutcome>&>(*job) = start<CreateVaultOutcome>(
        [passphrase = passphrase.clone(), confirm = confirm.clone(), drive_client = std::move(drive_client),
         runtime = std::move(runtime), hide_caution]() mutable {
            return create_vault(CreateVaultRequest{passphrase, confirm, drive_client, runtime, hide_caution});
        });
    return job;
}

}  // namespace tarnwick::jobs
