#include "views/vault/import_dialogs.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "app.h"
#include "clock.h"
#include "gui/registry.h"
#include "gui/repaint.h"
#include "gui/text.h"
#include "gui/widgets.h"
#include "import/csv.h"
#include "import/password_safe.h"
#include "platform/file_dialog.h"
#include "scope_guard.h"
#include "utf8.h"
#include "views/secret_row.h"
#include "views/vault/file_menu.h"

namespace tarnwick::views::vault {
namespace {

namespace fs = std::filesystem;
namespace tv = ::tarnwick::vault;
using namespace std::chrono_literals;

constexpr std::uint8_t kFocusFrames = 5;
constexpr float kPsafeRowReserve = 230.0F;

void post(ModalContext& ctx, std::string text) { ctx.toast = state::Toast{std::move(text), app::now()}; }

void take_focus(ModalContext& ctx) {
    if (ctx.app.focus_frames < kFocusFrames) {
        ImGui::SetKeyboardFocusHere();
        ++ctx.app.focus_frames;
        gui::request_repaint();
    }
}

// "Import" and "Cancel"; true for Import (or `entered`). Cancel closes the dialog.
bool import_buttons(ModalContext& ctx, bool entered) {
    ImGui::Dummy(ImVec2(0, 5));
    const bool import = gui::button("Import");
    ImGui::SameLine();
    if (gui::button("Cancel")) {
        ctx.modal = modal::None{};
        return false;
    }
    return import || entered;
}

// Starts a job; a new one replaces (and so abandons) any earlier one.
template <typename Body>
void start_job(ModalContext& ctx, const fs::path& path, std::string folder_name, ImportJob::Kind kind, Body&& body) {
    auto channel = std::make_shared<ImportChannel>();
    state::spawn_detached([channel, body = std::forward<Body>(body)]() mutable { body(std::move(channel)); });
    ctx.app.import_job = ImportJob{channel, path, std::move(folder_name), ctx.key, kind};
    ctx.modal = modal::Importing{};
}

void apply_csv(ModalContext& ctx, const ImportJob& job, ImportChannel::Message message) {
    if (auto* error = std::get_if<std::string>(&message)) {
        post(ctx, "CSV Import failed: " + *error);
        ctx.modal = modal::ImportCsvFolderName{job.path};
        return;
    }
    tv::Folder folder = std::move(std::get<tv::Folder>(message));
    folder.name = tv::WipedText(job.folder_name);
    const std::size_t skipped = ctx.session.vault.remove_duplicates_from(folder, *ctx.key);
    const std::size_t added = folder.all_entries().size();
    ctx.session.vault.add_root_folder(std::move(folder));
    post(ctx, skipped == 0 ? "Imported " + std::to_string(added) + " entries from CSV!"
                           : "Imported " + std::to_string(added) + " entries from CSV (skipped " +
                                 std::to_string(skipped) + " duplicates)!");
    ctx.modal = modal::None{};
}

void apply_password_safe(ModalContext& ctx, const ImportJob& job, ImportChannel::Message message) {
    if (auto* error = std::get_if<std::string>(&message)) {
        post(ctx, "Password Safe Import failed: " + *error);
        ctx.modal = modal::ImportPasswordSafePassword{job.path};
        return;
    }
    const tv::ImportCounts counts =
        ctx.session.vault.merge_imported_tree(std::move(std::get<tv::Folder>(message)), *ctx.key);
    post(ctx, counts.skipped == 0
                  ? "Imported " + std::to_string(counts.added) + " entries from Password Safe!"
                  : "Imported " + std::to_string(counts.added) + " entries from Password Safe (skipped " +
                        std::to_string(counts.skipped) + " duplicates)!");
    ctx.password_buffer.clear();
    ctx.modal = modal::None{};
}

}  // namespace

void draw_import_menu(state::VaultSession& s) {
    if (gui::button("CSV...")) {
        start_file_pick(s, state::FilePickWait::Purpose::ImportCsv,
                        platform::PickRequest{
                            platform::PickRequest::Mode::Open, "Import CSV", platform::FileFilter{"CSV", {"csv"}}, {}});
        ImGui::CloseCurrentPopup();
    }
    if (gui::button("Password Safe (.psafe3)...")) {
        start_file_pick(s, state::FilePickWait::Purpose::ImportPasswordSafe,
                        platform::PickRequest{platform::PickRequest::Mode::Open,
                                              "Import Password Safe",
                                              platform::FileFilter{"Password Safe", {"psafe3"}},
                                              {}});
        ImGui::CloseCurrentPopup();
    }
}

void open_csv_import(state::VaultSession& s, fs::path path) {
    s.form.wipe();
    s.modal = modal::ImportCsvFolderName{std::move(path)};
    s.form.title.assign(kDefaultImportFolderName.data(), kDefaultImportFolderName.size());
}

void open_password_safe_import(state::VaultSession& s, fs::path path) {
    s.form.wipe();
    s.modal = modal::ImportPasswordSafePassword{std::move(path)};
}

void import_csv_folder_name_dialog(ModalContext& ctx, const fs::path& path) {
    gui::text(kImportFolderNameLabel);
    ImGui::SameLine();
    take_focus(ctx);
    gui::FieldOptions options;
    options.flags = ImGuiInputTextFlags_EnterReturnsTrue;
    const bool entered = gui::text_field(kImportFolderField, ctx.title_buffer, options).entered;
    if (!import_buttons(ctx, entered)) return;

    const std::string_view typed = utf8::trim_white_space(ctx.title_buffer.view());
    std::string name(typed.empty() ? kDefaultImportFolderName : typed);
    hardening::SharedKey entry_key = ctx.session.vault.entry_key(*ctx.key);
    start_job(ctx, path, std::move(name), ImportJob::Kind::Csv,
              [path, entry_key = std::move(entry_key)](std::shared_ptr<ImportChannel> channel) mutable {
                  import_csv_thread(std::move(channel), path, std::move(entry_key));
              });
}

void import_password_safe_password_dialog(ModalContext& ctx, const fs::path& path) {
    gui::text(kPsafePasswordLabel);
    ImGui::SameLine();
    ImGui::Dummy(ImVec2(std::max(0.0F, (ImGui::GetContentRegionAvail().x - kPsafeRowReserve) / 2), 0));
    ImGui::SameLine();
    take_focus(ctx);
    const bool entered = secret_field_row(kPsafePasswordField, ctx.password_buffer, ctx.show_password,
                                          ImGuiInputTextFlags_EnterReturnsTrue)
                             .entered;
    if (!import_buttons(ctx, entered)) return;

    SecretString password(ctx.password_buffer.data(), ctx.password_buffer.size());
    hardening::SharedKey entry_key = ctx.session.vault.entry_key(*ctx.key);
    start_job(ctx, path, std::string(), ImportJob::Kind::PasswordSafe,
              [path, password = std::move(password),
               entry_key = std::move(entry_key)](std::shared_ptr<ImportChannel> channel) mutable {
                  import_password_safe_thread(std::move(channel), path, std::move(password), std::move(entry_key));
              });
}

void importing_dialog(ModalContext& ctx) {
    std::optional<ImportJob>& job = ctx.app.import_job;
    if (!job) {
        ctx.modal = modal::None{};
        return;
    }
    if (!job->key_at_start || !ctx.key || !hardening::keys_equal(*job->key_at_start, *ctx.key)) {
        gui::request_repaint();  // no input comes to show the toast
        job.reset();
        post(ctx, std::string(kImportDiscarded));
        ctx.modal = modal::None{};
        return;
    }
    ImportChannel::Message message;
    switch (job->receiver->poll(message)) {
        case ImportChannel::Poll::Waiting:
            gui::spinner("##import_spinner");
            ImGui::SameLine();
            gui::text(kImportingLabel);
            ImGui::Dummy(ImVec2(0, 5));
            if (gui::button("Cancel")) {
                job.reset();
                ctx.modal = modal::None{};
            }
            gui::request_repaint_after(100ms);
            return;
        case ImportChannel::Poll::Gone:
            gui::request_repaint();
            job.reset();
            post(ctx, std::string(kImportWorkerStopped));
            ctx.modal = modal::None{};
            return;
        case ImportChannel::Poll::Arrived:
            break;
    }
    // The result arrives without any input, so nothing else would draw the frame that shows it.
    gui::request_repaint();
    const ImportJob finished = std::move(*job);
    job.reset();
    if (finished.kind == ImportJob::Kind::Csv) {
        apply_csv(ctx, finished, std::move(message));
    } else {
        apply_password_safe(ctx, finished, std::move(message));
    }
}

void import_csv_thread(std::shared_ptr<ImportChannel> sender, fs::path path, hardening::SharedKey entry_key) {
    const ScopeGuard closing([&] { sender->close(); });
    auto result = import::import_csv(path, *entry_key);
    if (result.has_value()) {
        sender->send(std::move(*result));
    } else {
        sender->send(std::move(result.error()));
    }
}

void import_password_safe_thread(std::shared_ptr<ImportChannel> sender, fs::path path, SecretString password,
                                 hardening::SharedKey entry_key) {
    const ScopeGuard closing([&] {
        password.clear();
        sender->close();
    });
    auto result = import::import_password_safe(path, password.bytes(), *entry_key);
    if (result.has_value()) {
        sender->send(std::move(*result));
    } else {
        sender->send(std::move(result.error()));
    }
}

}  // namespace tarnwick::views::vault
