/*
 * Each start function moves its inputs into a closure for a worker, where the matching thread body
 * turns the importer's result into a folder or an error text. refusal_to_grow runs on its caller's
 * thread instead and tries a trial vault against the save limit.
 */
#include "jobs/import.h"

#include <utility>

#include "import/password_safe.h"
#include "scope_guard.h"
#include "storage/save.h"

namespace tarnwick::jobs {

ImportMessage import_csv_thread(const std::filesystem::path& path, const hardening::SharedKey& entry_key) {
    auto result = import::import_csv(path, *entry_key);
    if (!result.has_value()) return std::move(result.error());
    return ImportedFolder{std::move(result->folder), result->skipped};
}

ImportMessage import_password_safe_thread(const std::filesystem::path& path, SecretString& password,
                                          const hardening::SharedKey& entry_key) {
    // Set up before the importer runs, so the password is cleared on the error return as well as
    // on success.
    const ScopeGuard wipe([&] { password.clear(); });
    auto result = import::import_password_safe(path, password.bytes(), *entry_key);
    if (!result.has_value()) return std::move(result.error());
    return ImportedFolder{std::move(*result), {}};
}

std::optional<storage::StorageError> refusal_to_grow(const ::tarnwick::vault::Vault& trial) {
    std::optional<Result<void, storage::StorageError>> fits;
    // The GUI thread lives on: the vault's text must not stay in its frames.
    hardening::run_on_wiped_stack([&] { fits.emplace(storage::check_vault_fits(trial)); });
    // Only VaultTooLarge counts as a refusal. Any other error also gives nullopt, so an empty
    // answer does not promise that the save will succeed.
    if (fits->has_value() || fits->error().kind() != storage::StorageError::Kind::VaultTooLarge) return std::nullopt;
    return std::move(fits->error());
}

std::shared_ptr<ImportRun> start_csv_import(std::filesystem::path path, hardening::SharedKey entry_key) {
    return std::make_shared<ImportRun>(ImportRun{start<ImportMessage>(
        [path = std::move(path), entry_key = std::move(entry_key)] { return import_csv_thread(path, entry_key); })});
}

std::shared_ptr<ImportRun> start_password_safe_import(std::filesystem::path path, SecretString password,
                                                      hardening::SharedKey entry_key) {
    // The closure is mutable because the body clears the captured password in place.
    return std::make_shared<ImportRun>(ImportRun{start<ImportMessage>(
        [path = std::move(path), password = std::move(password), entry_key = std::move(entry_key)]() mutable {
            return import_password_safe_thread(path, password, entry_key);
        })});
}

}  // namespace tarnwick::jobs
