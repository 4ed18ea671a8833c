/*
 * Draws the form for a new vault and carries out what the form reports. draw_create_vault changes
 * only the pre-unlock state and returns an action; apply_create_vault then clears an old error,
 * submits if asked and passes the caution choice on. A submission goes through the checks, a
 * backup of a vault already on disk, the creation, and then either the local save or the token
 * cache, depending on whether there is a Drive client. The typed passphrases survive a refusal and
 * are wiped once a session exists.
 */
#include "views/create.h"

#include <filesystem>
#include <system_error>

#include "app.h"
#include "clock.h"
#include "core/portable.h"
#include "drive/paths.h"
#include "gui/repaint.h"
#include "gui/rows.h"
#include "gui/text.h"
#include "gui/widgets.h"
#include "hardening.h"
#include "storage/create.h"
#include "storage/open.h"
#include "storage/remote_copies.h"
#include "storage/save.h"
#include "sync/drive_unlock.h"
#include "theme.h"
#include "views/caution.h"
#include "views/secret_row.h"

namespace tarnwick::views::auth {
namespace {

ImVec4 rgb(int r, int g, int b) { return ImVec4(r / 255.0F, g / 255.0F, b / 255.0F, 1); }

// Keeps the bytes of a vault file that creation would write over, as a conflict backup: after a
// Cancel on an unreadable vault, or from portable mode, the per-user folder may still hold one.
void keep_existing_vault() {
    const auto path = drive::local_vault_path();
    std::error_code ec;
    // With the error code passed in, a failed lookup counts as "no file" instead of throwing.
    if (!std::filesystem::exists(path, ec)) return;
    if (auto bytes = storage::read_vault_file(path); bytes.has_value())
        (void)storage::save_conflict_backup(bytes->span());
}

// The submit steps; the message of the first that fails, or the new session.
std::variant<std::string, std::unique_ptr<state::VaultSession>> create(app::App& app, const state::CreateVault& screen,
                                                                       bool portable) {
    // Only the path without a Drive client saves the vault file below, so the write test is
    // skipped when there is one.
    if (!screen.drive_client && !drive::vault_location_writable()) {
        return std::string("Cannot create vault: Target USB drive or folder is read-only / write-protected.");
    }
    const PreUnlockState& st = app.pre_unlock;
    // Compared before the policy check, so two different weak entries are reported as a mismatch
    // and not as too weak.
    if (!(st.passphrase == st.confirm)) return std::string("Passphrases do not match!");
    // Checked before anything is written: the policy refusal must not leave a backup behind.
    if (auto policy = storage::check_passphrase_policy(st.passphrase.bytes()); !policy.has_value()) {
        return policy.error().fmt();
    }
    keep_existing_vault();
    auto created = storage::create_vault(st.passphrase.bytes());
    if (!created.has_value()) return created.error().fmt();
    std::uint64_t saved_updated_at = 0;
    if (!screen.drive_client) {
        // A failed save ends without a session: the vault and key just made are dropped, and the
        // next submission creates new ones.
        if (auto saved = storage::save_vault_envelope(created->vault, *created->master_key); !saved.has_value()) {
            return "Failed to save vault locally: " + saved.error().fmt();
        }
        // Has to follow the save, because it changes one member of the file the save has just
        // written; done earlier, the save would replace it.
        if (portable && st.caution.hide_checked) store_choice_in_vault_file(true);
        // Read before the vault is moved into the session, as is the salt below. With a Drive
        // client the value stays 0, since no local save happens here.
        saved_updated_at = created->vault.updated_at;
    }
    if (screen.drive_client) {
        sync::save_token_cache_blocking(app.runtime, screen.drive_client, created->master_key,
                                        std::string(created->vault.salt.view()), sync::SESSION_GENERATION.load(),
                                        sync::SYNC_GENERATION.load());
    }
    auto session = std::make_unique<state::VaultSession>(std::move(created->vault), created->master_key);
    session->drive_client = screen.drive_client;
    session->saved_updated_at = saved_updated_at;
    return session;
}

// The submission: the vault created on a wiped stack, then the new session or the refusal.
std::optional<state::AppState> submit(app::App& app, state::CreateVault& screen) {
    // The GUI thread outlives the session: the derivation and the first seal run on a stack that
    // is wiped afterwards, so no copy of the passphrase or the key stays in its frames.
    std::variant<std::string, std::unique_ptr<state::VaultSession>> outcome;
    // The result leaves through `outcome`, which lives outside the lambda and so survives the wipe
    // of the stack that create() ran on.
    hardening::run_on_wiped_stack([&] { outcome = create(app, screen, app.facts.portable); });
    if (auto* message = std::get_if<std::string>(&outcome)) {
        screen.error = std::move(*message);
        return std::nullopt;
    }
    // Reached only with a session; after a refusal the fields keep their text, so a typo can be
    // corrected without typing everything again.
    app.pre_unlock.wipe();
    return state::AppState(state::Unlocked{std::move(std::get<std::unique_ptr<state::VaultSession>>(outcome))});
}

}  // namespace

// Scores 0 to 3 have their own entry and anything from 4 up reads as Excellent, so no score is
// left without a label. The fill is a share of the bar: score 2 fills half of it.
Strength strength_display(std::uint8_t score) {
    switch (score) {
        case 0:
            return {"Very Weak", 0.10F, rgb(255, 0, 0)};
        case 1:
            return {"Weak", 0.30F, rgb(255, 140, 0)};
        case 2:
            return {"Fair", 0.50F, rgb(255, 255, 0)};
        case 3:
            return {"Good", 0.75F, rgb(144, 238, 144)};
        default:
            return {"Excellent", 1.0F, rgb(0, 255, 0)};
    }
}

CreateAction draw_create_vault(const CreateView& view, PreUnlockState& st) {
    CreateAction action;
    gui::centred_text("Welcome to Tarnwick", gui::kHeadingSize, &theme::kWhiteVec4, gui::FontStyle::Bold);
    gui::centred_text("v1.0.40", 13.5F, &theme::kGreyVec4);
    gui::space(4);
    gui::centred_text("Let's create your secure vault.", 0, &theme::kWhiteVec4, gui::FontStyle::Bold);
    gui::space(16);
    if (view.error != nullptr) {
        gui::centred_text(*view.error, 0, &theme::kRedVec4);
        gui::space(10);
    }
    if (view.caution && caution_shown(view.facts, st.caution)) action.caution = draw_caution_box(st.caution);
    gui::centred_text("Create a Master Passphrase (10+ characters, strength Good or better):", 0, &theme::kWhiteVec4,
                      gui::FontStyle::Bold);
    // The row is 236 wide: 200 for the field and 36 for the gap and the show/hide button. The
    // confirm row has no button and takes just the 200.
    const gui::FieldResult pass = gui::centered_row("create_vault_pass_row", 236, [&] {
        // The focus is requested in five frames, while the counter goes from 0 to 5, and each asks
        // for a repaint so that the next one comes without waiting for input. After that the user
        // can move to the other field without being pulled back.
        if (st.focus_frames < 5) {
            ImGui::SetKeyboardFocusHere();
            ++st.focus_frames;
            gui::request_repaint();
        }
        return secret_field_row("##create_passphrase", st.passphrase, st.revealed,
                                ImGuiInputTextFlags_EnterReturnsTrue);
    });
    if (view.facts.caps_lock_on) gui::centred_text("CAPS LOCK IS ON", 12, &theme::kYellowVec4, gui::FontStyle::Bold);
    gui::space(5);
    // An empty field gets no rating, so an untouched form shows no bar. The assessment here is for
    // display; the refusal itself comes from the policy check in create().
    if (!st.passphrase.empty()) {
        const storage::PassphraseAssessment policy = storage::assess_passphrase(st.passphrase.bytes());
        const Strength s = strength_display(policy.score);
        gui::centered_row("create_vault_strength_bar", 200, [&] { gui::strength_bar_row(s.fill, s.colour, s.label); });
        gui::space(5);
        if (!policy.strong_enough) {
            gui::centred_text(
                "Too easy to guess. Use a longer phrase of several unrelated words that you compose yourself.", 12,
                &theme::kYellowVec4);
            gui::space(5);
        }
    }
    gui::centred_text("Confirm Master Passphrase:", 0, &theme::kWhiteVec4, gui::FontStyle::Bold);
    const gui::FieldResult confirm = gui::centered_row("create_vault_confirm_row", 200, [&] {
        return secret_field_only("##create_confirm", st.confirm, st.revealed, ImGuiInputTextFlags_EnterReturnsTrue);
    });
    gui::space(10);
    const bool clicked = gui::centred_button("Create Vault", ImVec2(150, 40), 18, gui::FontStyle::Bold);
    // Enter in either field counts as the button. Both fields and the button are already drawn
    // here, so the short-circuit skips no widget.
    action.submitted = clicked || pass.entered || confirm.entered;
    action.edited = pass.changed || confirm.changed;
    return action;
}

std::optional<state::AppState> apply_create_vault(app::App& app, state::CreateVault& screen,
                                                  const CreateAction& action) {
    std::optional<state::AppState> next;
    // Clearing comes before submitting: if one frame brings both typing and Enter, the new refusal
    // has to stay on the screen.
    if (action.edited) screen.error.reset();
    if (action.submitted) next = submit(app, screen);
    apply_caution_action(app, action.caution, app.facts.portable, false);
    return next;
}

}  // namespace tarnwick::views::auth
