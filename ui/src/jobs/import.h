// The importers' worker: one CSV or Password Safe file read into a folder on a worker that owns its
// copies of the path, the entry key and the password, its result handed back by jobs::start. The
// vault changes only on the GUI thread, when the import dialog takes the result.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "hardening.h"
#include "import/csv.h"
#include "jobs/job.h"
#include "secret.h"
#include "storage/errors.h"
#include "vault.h"

namespace tarnwick::jobs {

// What an importer gave: its folder, and (CSV) the records it skipped.
struct ImportedFolder {
    ::tarnwick::vault::Folder folder;
    import::CsvSkipped skipped;
};
// The imported folder, or the importer's error text.
using ImportMessage = std::variant<ImportedFolder, std::string>;

// The running import the session holds (state::ImportJob).
struct ImportRun : Handle<ImportMessage> {};

// The job bodies: run the importer once and give its result.
ImportMessage import_csv_thread(const std::filesystem::path& path, const hardening::SharedKey& entry_key);
ImportMessage import_password_safe_thread(const std::filesystem::path& path, SecretString& password,
                                          const hardening::SharedKey& entry_key);

// Whether the vault with an import applied can still be saved: the refusal when it cannot (the
// session's vault is then left as it was: a save would refuse it too, but only after the import
// had changed the vault in memory).
std::optional<storage::StorageError> refusal_to_grow(const ::tarnwick::vault::Vault& trial);

std::shared_ptr<ImportRun> start_csv_import(std::filesystem::path path, hardening::SharedKey entry_key);
// The password is wiped on the worker when the importer is done with it.
std::shared_ptr<ImportRun> start_password_safe_import(std::filesystem::path path, SecretString password,
                                                      hardening::SharedKey entry_key);

}  // namespace tarnwick::jobs
