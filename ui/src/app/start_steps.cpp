/*
 * Picks the screen to show by combining the frame's facts with a fresh read of the local vault.
 * Both deciding functions share one loader, which pairs the vault's bytes with a version tag, but
 * they rank the token cache and the vault in opposite order. A failed vault read becomes an error
 * screen at start and the welcome screen after a cancel.
 */
#include "app/start_steps.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "core/paths.h"
#include "storage/envelope.h"
#include "storage/errors.h"
#include "storage/open.h"

namespace tarnwick::app {

// FileTooLarge counts as the size limit only with errnum 0; with a system error number it falls
// through to the later tests.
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
        // A parsed envelope without a tag gives "", which still counts as found: with the flag
        // false the sidecar is skipped and the tag stays empty, with it true the reset sends the
        // search on to the sidecar.
        etag = envelope->etag.value_or("");
        if (empty_tag_reads_sidecar && etag->empty()) etag.reset();
    }
    if (!etag.has_value()) {
        // Filled first, so that an unreadable sidecar means an empty tag instead of a failed
        // unlock screen.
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

state::AppState screen_after_cancelled_sign_in(const state::facts::FrameFacts& facts) {
    if (facts.local_vault_present) {
        // An unreadable vault ends at Welcome even when a token cache is present.
        if (auto screen = local_vault_unlock_screen(true); screen.has_value()) return std::move(*screen);
        return state::Welcome{};
    }
    if (facts.drive.token_cache_present) return state::UnlockTokenCache{};
    return state::Welcome{};
}

}  // namespace tarnwick::app
