/*
 * Turns what the pre-unlock screens report in a frame into background jobs, and the jobs' results
 * into the next screen. A submission starts a job, later frames poll it without blocking, and an
 * empty return keeps the current screen. The caution's choice travels alongside: it is held in
 * pre_unlock and the config, and can also be stored in the vault file.
 */
#include "app/unlock_steps.h"

#include <utility>
#include <variant>

#include "app/app.h"
#include "core/config.h"
#include "core/paths.h"
#include "jobs/caution_choice.h"
#include "jobs/create_vault.h"
#include "jobs/token_cache_unlock.h"
#include "jobs/vault_unlock.h"

namespace tarnwick::app {
namespace {

// Sets the checkbox and the config together so that they agree. A portable run changes the config
// in memory alone, and a failed save is ignored.
void adopt_choice(App& app, bool hide, bool portable) {
    app.pre_unlock.caution.hide_checked = hide;
    app.config.hide_portable_warning = hide;
    if (!portable) (void)core::save_config(app.config);
}

// The submission: the job that creates the vault.
void submit_creation(App& app, state::CreateVault& screen) {
    const views::auth::PreUnlockState& st = app.pre_unlock;
    // The last argument carries the caution's choice into the new vault. It is false outside
    // portable mode even with the box ticked, because there the choice is saved in the config.
    screen.job = jobs::start_create_vault(st.passphrase, st.confirm, screen.drive_client, app.runtime,
                                          app.facts.portable && st.caution.hide_checked);
}

// The job's result, in a later frame: the new session or the refusal. One dropped by a change of
// session leaves the screen as it was.
std::optional<state::AppState> take_created(App& app, state::CreateVault& screen) {
    std::optional<jobs::CreateVaultOutcome> arrived;
    if (jobs::poll(*screen.job, arrived) == jobs::Polled::Waiting) return std::nullopt;
    // Released before the result is examined, so that a refused or dropped job also frees the form
    // for another submission.
    screen.job.reset();
    if (!arrived) return std::nullopt;
    if (auto* message = std::get_if<std::string>(&*arrived)) {
        screen.error = std::move(*message);
        return std::nullopt;
    }
    // Reached on success alone: a refusal returns earlier and leaves the pre-unlock state in place
    // for another try.
    app.pre_unlock.wipe();
    return state::AppState(state::Unlocked{std::move(std::get<std::unique_ptr<state::VaultSession>>(*arrived))});
}

}  // namespace

// The flag is set before the lookup, so a vault file without a choice is not asked again on later
// calls. A false in the config does not settle the matter: with config false and the file saying
// true, a non-portable run ends with both set to true and the config saved.
void load_caution_choice(App& app, bool portable) {
    if (app.pre_unlock.caution.choice_loaded) return;
    app.pre_unlock.caution.choice_loaded = true;
    if (!portable && app.config.hide_portable_warning) {
        app.pre_unlock.caution.hide_checked = true;
        return;
    }
    if (const auto hide = jobs::caution_choice_in_vault_file()) adopt_choice(app, *hide, portable);
}

void apply_caution_action(App& app, const views::auth::CautionAction& action, bool portable, bool writes_vault) {
    if (!action.choice_changed) return;
    app.config.hide_portable_warning = app.pre_unlock.caution.hide_checked;
    if (!portable) (void)core::save_config(app.config);
    // The config is updated whether or not the vault can be written, so the choice holds for this
    // run either way.
    if (writes_vault && core::vault_location_writable())
        jobs::store_caution_choice_in_vault_file(app.pre_unlock.caution.hide_checked);
}

std::optional<state::AppState> apply_unlock_vault(App& app, const state::UnlockVault& screen,
                                                  const views::auth::UnlockAction& action) {
    std::optional<state::AppState> next;
    // The caution's choice goes into the vault file before the unlock's job starts: the job may
    // rewrite that file (a format upgrade), and the choice is a read, a change and a write of it.
    apply_caution_action(app, action.caution, app.facts.portable, true);
    if (action.submitted) {
        jobs::VaultUnlockJob job;
        app.pre_unlock.hand_over(job);
        job.envelope_bytes = SecretBytes(screen.envelope_bytes.data(), screen.envelope_bytes.size());
        job.etag = screen.etag;
        job.runtime = app.runtime;
        job.drive_client = screen.drive_client;
        state::Busy busy{"Decrypting...", false};
        busy.unlock = jobs::start_vault_unlock(std::move(job));
        next = std::move(busy);
    }
    return next;
}

std::optional<state::AppState> apply_unlock_token_cache(App& app, const views::auth::UnlockAction& action) {
    if (!action.submitted) return std::nullopt;
    jobs::TokenCacheUnlockJob job;
    app.pre_unlock.hand_over(job);
    job.runtime = app.runtime;
    state::Busy busy{"Decrypting Token Cache...", false};
    busy.unlock = jobs::start_token_cache_unlock(std::move(job));
    return busy;
}

// Expects screen.unlock to be set, and clears it once the job is no longer waiting, even when no
// next screen came of it. `after` is written only together with a returned screen; otherwise the
// caller's value is untouched.
std::optional<state::AppState> take_unlocked(state::Busy& screen, jobs::AfterUnlock& after) {
    std::optional<jobs::UnlockOutcome> arrived;
    if (jobs::poll(*screen.unlock, arrived) == jobs::Polled::Waiting) return std::nullopt;
    screen.unlock.reset();
    if (!arrived || !arrived->next) return std::nullopt;
    after = std::move(arrived->after);
    return std::move(arrived->next);
}

std::optional<state::AppState> apply_create_vault(App& app, state::CreateVault& screen,
                                                  const views::auth::CreateAction& action) {
    std::optional<state::AppState> next;
    // Cleared before the poll, so that a refusal arriving in the same frame as an edit stays
    // visible.
    if (action.edited) screen.error.reset();
    // While a job is held, a submission is ignored, even in the frame that collects its result, so
    // two creations never overlap on this screen.
    if (screen.job) {
        next = take_created(app, screen);
    } else if (action.submitted) {
        submit_creation(app, screen);
    }
    // Passes false to leave the vault file alone, as the creation job may be at work; the choice
    // went to that job at submission.
    apply_caution_action(app, action.caution, app.facts.portable, false);
    return next;
}

}  // namespace tarnwick::app
