// The import dialogs of the vault screen: the File menu's Import submenu, the folder-name and
// Password Safe password dialogs, and "Importing..." while the import job (jobs/import) runs the
// importer; the vault changes only here, on the GUI thread, and only for the key that started it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "hardening.h"
#include "import/csv.h"
#include "jobs/import.h"
#include "secret.h"
#include "state/state.h"
#include "vault.h"
#include "views/vault/modal.h"
#include "views/vault/state_names.h"

namespace tarnwick::views::vault {

inline constexpr std::string_view kDefaultImportFolderName = "Imported from CSV";
inline constexpr std::string_view kImportFolderNameLabel = "Folder Name: ";
inline constexpr std::string_view kPsafePasswordLabel = "Password Safe Master Password: ";
inline constexpr std::string_view kImportFolderField = "##dialog_focus_input";
inline constexpr std::string_view kPsafePasswordField = "##dialog_focus_input_psafe";
inline constexpr std::string_view kImportingLabel = "Importing, please wait...";
inline constexpr std::string_view kImportDiscarded = "Import discarded: the vault changed while it was running.";
inline constexpr std::string_view kImportWorkerStopped = "Import failed: the worker stopped unexpectedly.";

using jobs::ImportedFolder;

// The toast of a finished CSV import: the entries added, the duplicates left out and the records
// skipped (each kind named when there are any).
std::string csv_imported_text(std::size_t added, std::size_t duplicates, const import::CsvSkipped& skipped);

struct ImportMenuAction {
    bool csv = false;
    bool password_safe = false;
};
// The submenu's two items; a chosen item closes the menu.
[[nodiscard]] ImportMenuAction draw_import_menu();
// Each item opens the file dialog. The dialog's answer comes back through the File menu's poll,
// which opens the import's own dialog with one of the two below.
void apply_import_menu(state::VaultSession& session, const ImportMenuAction& action);
void open_csv_import(state::VaultSession& session, std::filesystem::path path);
void open_password_safe_import(state::VaultSession& session, std::filesystem::path path);

// What the two prompts edit: the session's input (the folder name, or the Password Safe password)
// and the App's dialog focus counter; `show` is the shared visibility flag of the password field.
struct ImportPromptState {
    SecretString& input;
    std::uint8_t& focus_frames;
    bool& show;
};
struct ImportPromptAction {
    bool import = false;  // "Import", or Enter as the field gives up focus
    bool cancel = false;
};
// "Folder Name: ", its field (the name may be left empty), "Import" and "Cancel".
[[nodiscard]] ImportPromptAction draw_import_csv_folder_name(ImportPromptState st);
// "Password Safe Master Password: ", the masked field with its show/hide button, "Import" and "Cancel".
[[nodiscard]] ImportPromptAction draw_import_password_safe_password(ImportPromptState st);

// What starting or finishing an import changes: the live vault, the session key, the open dialog,
// the running job and the session's toast.
struct ImportTarget {
    ::tarnwick::vault::Vault& vault;
    const hardening::SharedKey& key;
    VaultModal& modal;
    std::optional<ImportJob>& job;
    std::optional<state::Toast>& toast;
};
// Cancel closes; Import starts the worker (a new job replaces, and so abandons, any earlier one)
// and shows "Importing...". The CSV folder is named by the trimmed input, or the default name.
void apply_import_csv_folder_name(ImportTarget target, const std::filesystem::path& path, const SecretString& name,
                                  const ImportPromptAction& action);
void apply_import_password_safe_password(ImportTarget target, const std::filesystem::path& path, SecretString& password,
                                         const ImportPromptAction& action);

struct ImportingAction {
    bool cancel = false;
};
// The spinner, "Importing, please wait..." and "Cancel", while the worker runs.
[[nodiscard]] ImportingAction draw_importing();
// Before drawing: the job's state. A missing job closes the dialog, a job started under another key
// is discarded with its toast, and a result or a vanished worker is applied; only Waiting draws.
// A result that would make the vault too large to save is refused whole, the vault left as it was.
enum class ImportProgress : std::uint8_t { Waiting, Done };
[[nodiscard]] ImportProgress poll_import(ImportTarget target, SecretString& password);
// Cancel drops the job (the worker's result then falls away) and closes.
void apply_importing(ImportTarget target, const ImportingAction& action);

}  // namespace tarnwick::views::vault
