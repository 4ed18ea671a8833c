#include "views/start/start.h"

#include <imgui.h>

#include <filesystem>
#include <system_error>

#include "core/paths.h"
#include "fsutil.h"
#include "gui/images.h"
#include "gui/repaint.h"
#include "gui/rows.h"
#include "gui/text.h"
#include "gui/widgets.h"
#include "storage/envelope.h"
#include "storage/errors.h"
#include "storage/open.h"

namespace tarnwick::views::start {

std::string local_vault_read_error_text(const fsutil::IoError& e) {
    std::string why;
    if (e.kind == fsutil::IoErrorKind::FileTooLarge && e.errnum == 0)
        why = "the file is larger than " + std::to_string(storage::kMaxVaultMiB) + " MiB";
    else if (fsutil::is_not_regular(e))
        why = "it is not a regular file";
    else if (e.kind == fsutil::IoErrorKind::FilesystemLoop)
        why = "it is a symbolic link";
    else if (e.kind == fsutil::IoErrorKind::PermissionDenied)
        why = "no permission to read it";
    else
        why = fsutil::to_string(e);
    return std::string(kLocalVaultReadFailed) + " (" + why + ")";
}

Result<state::UnlockVault, fsutil::IoError> local_vault_unlock_screen(bool empty_tag_reads_sidecar) {
    const std::filesystem::path vault_path = core::local_vault_path();
    auto bytes = storage::read_vault_file(vault_path);
    if (!bytes.has_value()) return fail(std::move(bytes.error()));
    std::optional<std::string> etag;
    // Only the tag is wanted here: the payload (megabytes) is read past, not copied.
    if (auto envelope = storage::parse_envelope_members(bytes->span()); envelope.has_value()) {
        etag = envelope->etag.value_or("");
        if (empty_tag_reads_sidecar && etag->empty()) etag.reset();
    }
    if (!etag.has_value()) {
        etag.emplace();
        std::filesystem::path sidecar = vault_path;
        sidecar.replace_extension("etag");
        if (auto text = storage::read_vault_file(sidecar); text.has_value()) etag->assign(text->view());
    }
    return state::UnlockVault{std::move(*bytes), std::move(*etag), std::nullopt, nullptr};
}

state::AppState resolve_start_screen(const state::facts::FrameFacts& facts) {
    if (facts.drive.token_cache_present) return state::UnlockTokenCache{};
    if (!facts.local_vault_present) return state::Welcome{};
    auto screen = local_vault_unlock_screen(false);
    if (!screen.has_value()) return state::Error{local_vault_read_error_text(screen.error())};
    return std::move(*screen);
}

namespace {

constexpr std::string_view kDescription =
    "Tarnwick is a zero-knowledge, local-first password manager that stores your credentials in an encrypted vault.";
const ImVec2 kButtonSize(185, 50);

void draw_icon(float max_width) {
    const ImTextureID icon = gui::images::texture(gui::images::Texture::Icon);
    ImVec2 size(max_width, max_width);
    if (icon != nullptr) {
        const ImVec2 native = gui::images::texture_size(gui::images::Texture::Icon);
        if (native.x > 0 && native.x < max_width) size = native;
    }
    gui::centre_next(size.x);
    if (icon != nullptr) {
        ImGui::Image(icon, size);
    } else {
        ImGui::Dummy(size);
    }
}

WelcomeAction::Choice draw_mode_buttons(bool portable_allowed) {
    const auto mode_button = [](std::string_view label, float points) {
        const gui::FontScope bold(points, gui::FontStyle::Bold);
        return gui::button(label, kButtonSize);
    };
    using Choice = WelcomeAction::Choice;
    Choice choice = Choice::None;
    if (mode_button("Sync with Google Drive", 15.0F)) choice = Choice::SyncWithDrive;
    ImGui::SameLine();
    if (portable_allowed) {
        if (mode_button("Use Portable Mode", 15.5F)) choice = Choice::PortableMode;
    } else if (mode_button("Use Local Vault", 15.5F)) {
        choice = Choice::LocalVault;
    }
    return choice;
}

}  // namespace

WelcomeAction draw_welcome(const WelcomeView& view) {
    const ImVec4 white(1, 1, 1, 1);
    gui::space(25);
    draw_icon(128);
    gui::space(20);
    gui::centred_text("Tarnwick", 32, &white, gui::FontStyle::Bold);
    gui::centred_text(kVersionLabel, 16, &white);
    gui::space(30);
    gui::centred_text(kDescription, 16, &white);
    gui::space(25);
    WelcomeAction action;
    action.choice =
        gui::centered_row("intro_action_btns", 378, [&] { return draw_mode_buttons(view.portable_allowed); });
    return action;
}

}  // namespace tarnwick::views::start
