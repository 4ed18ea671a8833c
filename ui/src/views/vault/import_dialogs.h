// The import dialogs of the vault screen: the File menu's Import submenu, the folder-name and
// Password Safe password dialogs, and "Importing..." while a worker runs the importer. The worker
// owns its copies of the path, key and password and shares only a one-message channel with the
// GUI thread; the vault changes only here, on the GUI thread, and only for the key that started it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "hardening.h"
#include "jobs.h"
#include "secret.h"
#include "state.h"
#include "vault.h"
#include "views/vault/modal.h"

namespace tarnwick::views::vault {

inline constexpr std::string_view kDefaultImportFolderName = "Imported from CSV";
inline constexpr std::string_view kImportFolderNameLabel = "Folder Name: ";
inline constexpr std::string_view kPsafePasswordLabel = "Password Safe Master Password: ";
inline constexpr std::string_view kImportFolderField = "##dialog_focus_input";
inline constexpr std::string_view kPsafePasswordField = "##dialog_focus_input_psafe";
inline constexpr std::string_view kImportingLabel = "Importing, please wait...";
inline constexpr std::string_view kImportDiscarded = "Import discarded: the vault changed while it was running.";
inline constexpr std::string_view kImportWorkerStopped = "Import failed: the worker stopped unexpectedly.";

// One message from an import worker: the imported folder, or the importer's error text.
class ImportChannel : public jobs::Channel<std::variant<::tarnwick::vault::Folder, std::string>> {
  public:
    using Message = std::variant<::tarnwick::vault::Folder, std::string>;
};

// The submenu's two items; each opens the file dialog. The dialog's answer comes back through the
// File menu's poll, which opens the import's own dialog with one of the two below.
void draw_import_menu(state::VaultSession& session);
void open_csv_import(state::VaultSession& session, std::filesystem::path path);
void open_password_safe_import(state::VaultSession& session, std::filesystem::path path);

// The dialog arms (the dialog window draws them around these).
void import_csv_folder_name_dialog(ModalContext& ctx, const std::filesystem::path& path);
void import_password_safe_password_dialog(ModalContext& ctx, const std::filesystem::path& path);
void importing_dialog(ModalContext& ctx);

// The worker bodies: run the importer once, send its result, close the channel.
void import_csv_thread(std::shared_ptr<ImportChannel> sender, std::filesystem::path path,
                       hardening::SharedKey entry_key);
void import_password_safe_thread(std::shared_ptr<ImportChannel> sender, std::filesystem::path path,
                                 SecretString password, hardening::SharedKey entry_key);

}  // namespace tarnwick::views::vault
