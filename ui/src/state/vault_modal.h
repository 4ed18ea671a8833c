// The vault screen's records that the application object and the session hold: the open dialog,
// the entry form, the password generator, the revealed password, the running import and the
// settings dialog's snapshot. Every passphrase or password they carry sits in wiped storage; ids,
// paths and error texts do not need it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/config.h"
#include "hardening.h"
#include "secret.h"

namespace tarnwick::jobs {
// The file work of a cloud decision, on a worker (jobs/cloud_decision.h): held by its dialog in
// the same way.
struct CloudDecisionJob;
struct ImportRun;
struct PassphraseChangeJob;
}  // namespace tarnwick::jobs

namespace tarnwick::views::vault {
// The factory reset dialog's check (views/vault/factory_reset.h), which the dialog's state holds.
struct ResetPassphraseCheck;
}  // namespace tarnwick::views::vault

namespace tarnwick::state {

// Buffers that receive typed secrets reserve this much up front, so typing does not reallocate.
inline constexpr std::size_t kSecretReserve = 256;

// The key derivations the passphrase dialogs run on a worker while the window keeps drawing
// (jobs/passphrase_change.h, factory_reset.h). A dialog holds its job while it waits; replacing
// the dialog or ending the session drops it, and the worker's end then wipes what it derived.
namespace modal {
struct None {};
struct NewFolder {
    std::string parent_id;
};
struct NewEntry {
    std::string folder_id;
};
struct EditEntry {
    std::string entry_id;
};
struct RenameFolder {
    std::string folder_id;
};
struct Settings {};
struct About {};
struct UserGuide {};
struct OpenSourceNotices {};
struct ConfirmDeleteFolder {
    std::string folder_id;
};
struct ConfirmDeleteEntry {
    std::string entry_id;
};
struct MoveFolder {
    std::string folder_id;
};
struct MoveEntry {
    std::string entry_id;
};
struct ImportCsvFolderName {
    std::filesystem::path path;
};
struct ImportPasswordSafePassword {
    std::filesystem::path path;
};
struct Importing {};
struct FactoryReset {
    SecretString passphrase{kSecretReserve};
    std::optional<std::string> error;
    bool cloud_unreachable = false;
    std::shared_ptr<views::vault::ResetPassphraseCheck> check;
};
struct RollbackWarning {
    std::uint64_t remote_serial = 0;
    std::uint64_t local_serial = 0;
    std::shared_ptr<jobs::CloudDecisionJob> job;
};
struct ChangePassphrase {
    SecretString current{kSecretReserve};
    SecretString new_passphrase{kSecretReserve};
    SecretString confirm{kSecretReserve};
    std::optional<std::string> error;
    std::shared_ptr<jobs::PassphraseChangeJob> job;
};
struct RemoteRekeyed {
    SecretString new_passphrase{kSecretReserve};
    std::optional<std::string> error;
    bool different_vault = false;
    std::shared_ptr<jobs::CloudDecisionJob> job;
};
}  // namespace modal

// The session's open dialog; the alternative's index is its kind (0 to 19, in this order).
using VaultModal =
    std::variant<modal::None, modal::NewFolder, modal::NewEntry, modal::EditEntry, modal::RenameFolder, modal::Settings,
                 modal::About, modal::UserGuide, modal::OpenSourceNotices, modal::ConfirmDeleteFolder,
                 modal::ConfirmDeleteEntry, modal::MoveFolder, modal::MoveEntry, modal::ImportCsvFolderName,
                 modal::ImportPasswordSafePassword, modal::Importing, modal::FactoryReset, modal::RollbackWarning,
                 modal::ChangePassphrase, modal::RemoteRekeyed>;

// The dialogs that leave a cloud decision open: no upload starts while one of them is shown.
inline bool is_pending_cloud_decision(const VaultModal& m) {
    return std::holds_alternative<modal::RollbackWarning>(m) || std::holds_alternative<modal::RemoteRekeyed>(m);
}
// A cloud decision whose file work runs: no background save writes the vault meanwhile.
inline bool runs_cloud_decision(const VaultModal& m) {
    if (const auto* rollback = std::get_if<modal::RollbackWarning>(&m)) return rollback->job != nullptr;
    if (const auto* rekeyed = std::get_if<modal::RemoteRekeyed>(&m)) return rekeyed->job != nullptr;
    return false;
}
inline bool is_entry_form(const VaultModal& m) {
    return std::holds_alternative<modal::NewEntry>(m) || std::holds_alternative<modal::EditEntry>(m);
}

struct EntryFormBuffers {
    SecretString title;
    SecretString username;
    SecretString password{kSecretReserve};
    SecretString confirm{kSecretReserve};
    SecretString url;
    SecretString notes;
    bool show_password = false;

    EntryFormBuffers() = default;
    EntryFormBuffers(EntryFormBuffers&&) noexcept = default;
    EntryFormBuffers& operator=(EntryFormBuffers&&) noexcept = default;
    // In the order the session's release wipes them: the two password buffers first.
    ~EntryFormBuffers() { wipe(); }
    void wipe() noexcept {
        password.clear();
        confirm.clear();
        title.clear();
        username.clear();
        url.clear();
        notes.clear();
    }
    // The generated password into both password buffers, each reserving at least 256 bytes.
    void use_generated_password(const SecretString& generated);
};

struct PasswordGeneratorState {
    SecretString generated;
    std::uint32_t length = 12;
    bool open = false;
    bool upper = true;
    bool lower = true;
    bool digits = true;
    bool symbols = true;

    // Closes the dialog and wipes the proposal.
    void close() noexcept {
        open = false;
        generated.clear();
    }
};

inline constexpr auto kRevealDuration = std::chrono::seconds(10);

struct RevealedPassword {
    SecretString entry_id;
    std::chrono::steady_clock::time_point revealed_at;
};

// A running import: the import job's handle (jobs/import), and what applying its result needs.
// Dropping it tells the worker nobody waits any more.
struct ImportJob {
    enum class Kind { Csv, PasswordSafe };
    std::shared_ptr<jobs::ImportRun> run;
    std::filesystem::path path;
    std::string folder_name;  // empty for Password Safe
    hardening::SharedKey key_at_start;
    Kind kind = Kind::Csv;
};

// The live settings as they were when the settings dialog opened, held by the App while the
// dialog is open: put back by every way the dialog closes but "Save & Close" (Cancel, Escape,
// another dialog, a lock, the end of the session).
struct SettingsSnapshot {
    core::AppConfig config;
};

}  // namespace tarnwick::state
