/*
 * Takes a CSV or Password Safe import from the menu to the merged vault. The menu starts a file
 * pick, an open function turns the picked path into a prompt, and confirming the prompt starts a
 * job that is held in the target. poll_import is then called repeatedly until the job's message is
 * there. The message is merged into a copy of the vault, which replaces the real one only after
 * the size check, so a failed import leaves the vault as it was. The key in use at the start is
 * kept with the job, and a changed key discards the result.
 */
#include "views/vault/import_dialogs.h"

#include <imgui.h>

#include <algorithm>
#include <string>
#include <utility>

#include "gui/registry.h"
#include "gui/repaint.h"
#include "gui/text.h"
#include "gui/widgets.h"
#include "jobs/file_dialog.h"
#include "jobs/import.h"
#include "state/clock.h"
#include "utf8.h"
#include "views/secret_row.h"
#include "views/vault/file_menu.h"

namespace tarnwick::views::vault {
namespace {

namespace fs = std::filesystem;
namespace tv = ::tarnwick::vault;

// Width kept for the password row when it is centred; the spacer before it gets half of what
// remains.
constexpr float kPsafeRowReserve = 230.0F;

// There is one toast slot, so a new message replaces the one before it.
void post(ImportTarget& target, std::string text) { target.toast = state::Toast{std::move(text), state::now()}; }

// Must be called right before the field, because SetKeyboardFocusHere acts on the next item. Focus
// is requested for the first kFocusFrames frames and then left alone, so the user can move it
// elsewhere. The repaint request makes those frames come without input. The counter is the
// caller's and has to start at 0 for each new prompt.
void take_focus(std::uint8_t& focus_frames) {
    if (focus_frames < kFocusFrames) {
        ImGui::SetKeyboardFocusHere();
        ++focus_frames;
        gui::request_repaint();
    }
}

// "Import" and "Cancel".
ImportPromptAction import_buttons(bool entered) {
    ImGui::Dummy(ImVec2(0, 5));
    ImportPromptAction action;
    const bool import = gui::button("Import");
    ImGui::SameLine();
    action.cancel = gui::button("Cancel");
    // Cancel wins over the Import button and over Enter in the field, so at most one of the two
    // flags is set.
    action.import = !action.cancel && (import || entered);
    return action;
}

// Holds a started job; a new one replaces (and so abandons) any earlier one.
void hold_job(ImportTarget& target, std::shared_ptr<jobs::ImportRun> run, const fs::path& path, std::string folder_name,
              ImportJob::Kind kind) {
    // Stores the current key beside the job; poll_import compares it with the key in use when the
    // result arrives.
    target.job = ImportJob{std::move(run), path, std::move(folder_name), target.key, kind};
    target.modal = modal::Importing{};
}

std::string rows(std::size_t n) { return n == 1 ? "1 row" : std::to_string(n) + " rows"; }

void apply_csv(ImportTarget& target, const ImportJob& job, jobs::ImportMessage message) {
    // A read error reopens the prompt with the same path, so the user can try again without
    // picking the file anew. The form is not wiped here, unlike in open_csv_import.
    if (auto* error = std::get_if<std::string>(&message)) {
        post(target, "CSV Import failed: " + *error);
        target.modal = modal::ImportCsvFolderName{job.path};
        return;
    }
    ImportedFolder imported = std::move(std::get<ImportedFolder>(message));
    tv::Folder folder = std::move(imported.folder);
    folder.name = tv::WipedText(job.folder_name);
    // All changes go to this copy; returning early simply drops it.
    tv::Vault trial = target.vault;
    // Duplicates are removed before the folder joins the copy, since afterwards it would be
    // compared with a vault that already contains it.
    const std::size_t duplicates = trial.remove_duplicates_from(folder, *target.key);
    // Counted after the duplicates are gone and before the folder is moved away: 10 entries read
    // with 3 duplicates count as 7 added.
    const std::size_t added = folder.all_entries().size();
    trial.add_root_folder(std::move(folder));
    // Checks the copy with the import already in it. A refusal closes the dialog instead of
    // reopening the prompt, as the same file would meet the same limit.
    if (auto refused = jobs::refusal_to_grow(trial)) {
        post(target, "CSV Import failed: " + refused->fmt());
        target.modal = modal::None{};
        return;
    }
    target.vault = std::move(trial);
    post(target, csv_imported_text(added, duplicates, imported.skipped));
    target.modal = modal::None{};
}

void apply_password_safe(ImportTarget& target, const ImportJob& job, jobs::ImportMessage message,
                         SecretString& password) {
    // The password is left in place on this path, so the reopened prompt can be corrected and sent
    // again.
    if (auto* error = std::get_if<std::string>(&message)) {
        post(target, "Password Safe Import failed: " + *error);
        target.modal = modal::ImportPasswordSafePassword{job.path};
        return;
    }
    // Same copy-then-replace order as the CSV import, but the whole folder tree is merged in one
    // call, which also counts the added and skipped entries.
    tv::Vault trial = target.vault;
    const tv::ImportCounts counts =
        trial.merge_imported_tree(std::move(std::get<ImportedFolder>(message).folder), *target.key);
    // The file has been read, so the password is no longer needed. Clearing it before the size
    // check covers both the refused and the accepted import.
    password.clear();
    if (auto refused = jobs::refusal_to_grow(trial)) {
        post(target, "Password Safe Import failed: " + refused->fmt());
        target.modal = modal::None{};
        return;
    }
    target.vault = std::move(trial);
    post(target, counts.skipped == 0
                     ? "Imported " + std::to_string(counts.added) + " entries from Password Safe!"
                     : "Imported " + std::to_string(counts.added) + " entries from Password Safe (skipped " +
                           std::to_string(counts.skipped) + " duplicates)!");
    target.modal = modal::None{};
}

}  // namespace

// Duplicates and unusable rows are reported separately. With 7 added, 3 duplicates and 2 rows
// lacking a password the text is "Imported 7 entries from CSV (skipped 3 duplicates)! Skipped 2
// rows without a password." The breakdown in brackets appears only when both kinds of skipped row
// occur.
std::string csv_imported_text(std::size_t added, std::size_t duplicates, const import::CsvSkipped& skipped) {
    std::string text = "Imported " + std::to_string(added) + " entries from CSV";
    text += duplicates == 0 ? "!" : " (skipped " + std::to_string(duplicates) + " duplicates)!";
    if (skipped.without_password != 0 && skipped.unreadable != 0) {
        text += " Skipped " + rows(skipped.total()) + " (" + std::to_string(skipped.without_password) +
                " without a password, " + std::to_string(skipped.unreadable) + " unreadable).";
    } else if (skipped.without_password != 0) {
        text += " Skipped " + rows(skipped.without_password) + " without a password.";
    } else if (skipped.unreadable != 0) {
        text += " Skipped " +
                std::string(skipped.unreadable == 1 ? "1 unreadable row"
                                                    : std::to_string(skipped.unreadable) + " unreadable rows") +
                ".";
    }
    return text;
}

ImportMenuAction draw_import_menu() {
    ImportMenuAction action;
    action.csv = gui::button("CSV...");
    // A plain button does not close its popup as a menu item would, so this is done by hand.
    if (action.csv) ImGui::CloseCurrentPopup();
    action.password_safe = gui::button("Password Safe (.psafe3)...");
    if (action.password_safe) ImGui::CloseCurrentPopup();
    return action;
}

// Only starts the file dialog. The purpose travels with the request because the answer comes later
// and must lead to the matching prompt.
void apply_import_menu(state::VaultSession& s, const ImportMenuAction& action) {
    if (action.csv) {
        start_file_pick(
            s, state::FilePickWait::Purpose::ImportCsv,
            jobs::PickRequest{jobs::PickRequest::Mode::Open, "Import CSV", jobs::FileFilter{"CSV", {"csv"}}, {}});
    }
    if (action.password_safe) {
        start_file_pick(s, state::FilePickWait::Purpose::ImportPasswordSafe,
                        jobs::PickRequest{jobs::PickRequest::Mode::Open,
                                          "Import Password Safe",
                                          jobs::FileFilter{"Password Safe", {"psafe3"}},
                                          {}});
    }
}

void open_csv_import(state::VaultSession& s, fs::path path) {
    // The wipe has to come before the title is set, or it would erase the default folder name.
    s.form.wipe();
    s.modal = modal::ImportCsvFolderName{std::move(path)};
    s.form.title.assign(kDefaultImportFolderName.data(), kDefaultImportFolderName.size());
}

void open_password_safe_import(state::VaultSession& s, fs::path path) {
    s.form.wipe();
    s.modal = modal::ImportPasswordSafePassword{std::move(path)};
}

ImportPromptAction draw_import_csv_folder_name(ImportPromptState st) {
    gui::text(kImportFolderNameLabel);
    ImGui::SameLine();
    take_focus(st.focus_frames);
    gui::FieldOptions options;
    // Makes the field report Enter, which import_buttons treats like a click on Import.
    options.flags = ImGuiInputTextFlags_EnterReturnsTrue;
    const bool entered = gui::text_field(kImportFolderField, st.input, options).entered;
    return import_buttons(entered);
}

ImportPromptAction draw_import_password_safe_password(ImportPromptState st) {
    gui::text(kPsafePasswordLabel);
    ImGui::SameLine();
    // Centres the row: with 430 available the spacer is (430 - 230) / 2 = 100, and below 230 it is
    // zero.
    ImGui::Dummy(ImVec2(std::max(0.0F, (ImGui::GetContentRegionAvail().x - kPsafeRowReserve) / 2), 0));
    ImGui::SameLine();
    take_focus(st.focus_frames);
    const bool entered =
        secret_field_row(kPsafePasswordField, st.input, st.show, ImGuiInputTextFlags_EnterReturnsTrue).entered;
    return import_buttons(entered);
}

void apply_import_csv_folder_name(ImportTarget target, const fs::path& path, const SecretString& name,
                                  const ImportPromptAction& action) {
    if (action.cancel) {
        target.modal = modal::None{};
        return;
    }
    if (!action.import) return;
    // Surrounding white space is dropped, so "  Bank  " becomes "Bank" and a name of blanks alone
    // falls back to the default.
    const std::string_view typed = utf8::trim_white_space(name.view());
    std::string folder_name(typed.empty() ? kDefaultImportFolderName : typed);
    // The key is dereferenced, so one must be present. The job receives the vault's entry key, not
    // the vault; merging waits for poll_import.
    hardening::SharedKey entry_key = target.vault.entry_key(*target.key);
    hold_job(target, jobs::start_csv_import(path, std::move(entry_key)), path, std::move(folder_name),
             ImportJob::Kind::Csv);
}

void apply_import_password_safe_password(ImportTarget target, const fs::path& path, SecretString& password,
                                         const ImportPromptAction& action) {
    if (action.cancel) {
        target.modal = modal::None{};
        return;
    }
    if (!action.import) return;
    // The job gets its own copy, so the typed password survives for another try if the import
    // fails.
    SecretString copy(password.data(), password.size());
    hardening::SharedKey entry_key = target.vault.entry_key(*target.key);
    // The folder name stays empty because apply_password_safe never reads it.
    hold_job(target, jobs::start_password_safe_import(path, std::move(copy), std::move(entry_key)), path, std::string(),
             ImportJob::Kind::PasswordSafe);
}

// Waiting means call again in a later frame. Every other outcome returns Done with the job
// released and the modal set to the next dialog or to none.
ImportProgress poll_import(ImportTarget target, SecretString& password) {
    std::optional<ImportJob>& job = target.job;
    if (!job) {
        target.modal = modal::None{};
        return ImportProgress::Done;
    }
    // Keys are compared by content, and a missing key on either side counts as a change. The job
    // was started with an entry key obtained under the old key, so its result is thrown away
    // unread.
    if (!job->key_at_start || !target.key || !hardening::keys_equal(*job->key_at_start, *target.key)) {
        gui::request_repaint();  // no input comes to show the toast
        job.reset();
        post(target, std::string(kImportDiscarded));
        target.modal = modal::None{};
        return ImportProgress::Done;
    }
    std::optional<jobs::ImportMessage> message;
    switch (jobs::poll(*job->run, message)) {
        case jobs::Polled::Waiting:
            return ImportProgress::Waiting;
        // The job ended without delivering a message, so there is nothing to merge and no prompt
        // to return to.
        case jobs::Polled::Dropped:
            job.reset();
            post(target, std::string(kImportWorkerStopped));
            target.modal = modal::None{};
            return ImportProgress::Done;
        case jobs::Polled::Taken:
            break;
    }
    // The job is moved out and its slot emptied before the result is applied, so a reopened prompt
    // starts with no job held.
    const ImportJob finished = std::move(*job);
    job.reset();
    if (finished.kind == ImportJob::Kind::Csv) {
        apply_csv(target, finished, std::move(*message));
    } else {
        apply_password_safe(target, finished, std::move(*message), password);
    }
    return ImportProgress::Done;
}

ImportingAction draw_importing() {
    gui::spinner("##import_spinner");
    ImGui::SameLine();
    gui::text(kImportingLabel);
    ImGui::Dummy(ImVec2(0, 5));
    return {.cancel = gui::button("Cancel")};
}

// Does not wait for the job. Letting go of it is enough to keep the vault unchanged, because
// results are merged only through poll_import.
void apply_importing(ImportTarget target, const ImportingAction& action) {
    if (!action.cancel) return;
    target.job.reset();
    target.modal = modal::None{};
}

}  // namespace tarnwick::views::vault
