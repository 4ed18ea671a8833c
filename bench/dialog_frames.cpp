// The longest frame while a dialog's submit runs its key derivation at the real cost: the passphrase
// change, the adoption of a vault re-keyed on another device ("Use New Passphrase"), the factory
// reset's passphrase check, the two unlock screens, the create-vault screen and the local save of
// Save & Exit. The window must keep drawing meanwhile: every
// frame under 50 ms. Frames are the whole App in a headless ImGui context, their wall time measured
// from the press of the button until the job's result is shown, with a short pause between frames
// as a window's vertical sync gives. Runs against temporary home folders; Google is a closed port on
// 127.0.0.1, so nothing leaves the machine.
#include <imgui.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "bench_util.h"
#include "core/paths.h"
#include "drive/records.h"
#include "drive/settings.h"
#include "drive/token_codec.h"
#include "fsutil.h"
#include "gui/glyphs.h"
#include "gui/keyboard.h"
#include "gui/memory.h"
#include "gui/registry.h"
#include "state/state.h"
#include "storage/create.h"
#include "storage/open.h"
#include "storage/passphrase_change.h"
#include "storage/remote_copies.h"
#include "storage/save.h"
#include "ui_bench.h"

namespace {

using namespace std::chrono_literals;
using tarnwick::app::App;
namespace fs = std::filesystem;
namespace state = tarnwick::state;
namespace storage = tarnwick::storage;
namespace drive = tarnwick::drive;
namespace core = tarnwick::core;
namespace gui = tarnwick::gui;
namespace modal = tarnwick::state::modal;

constexpr double kLimitSeconds = 0.050;
constexpr std::string_view kPassphrase = "velvet harbor quietly juggles seventeen lanterns";
constexpr std::string_view kNewPassphrase = "amber kettle whispers across ninety meadows";
constexpr auto kPause = 4ms;  // between frames, as vertical sync gives
constexpr auto kGiveUp = 5s;

std::span<const unsigned char> bytes_of(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Frames of the whole App; the longest of those timed since the last reset.
class Frames {
  public:
    explicit Frames(App& app) : app_(app) {}

    void frame() {
        const auto start = std::chrono::steady_clock::now();
        gui::apply_requested_gui_memory_reset();
        ImGuiIO& io = ImGui::GetIO();
        (void)gui::refresh_atlas(*io.Fonts);
        gui::feed_enter_activation();
        ImGui::NewFrame();
        gui::begin_frame_records();
        (void)app_.update({});
        ImGui::Render();
        io.MouseDown[0] = false;
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (timing_) {
            longest_ = std::max(longest_, took);
            ++count_;
        }
        std::this_thread::sleep_for(kPause);
    }

    // Presses and releases the mouse on the item labelled `label` (drawn in the last frame).
    bool click(std::string_view label) {
        const auto find = [&]() -> std::optional<gui::ItemRecord> {
            for (const gui::ItemRecord& r : gui::frame_items())
                if (r.visible() == label || r.label == label) return r;
            return std::nullopt;
        };
        for (int i = 0; i < 3 && !find(); ++i) frame();
        if (!find()) {
            std::fprintf(stderr, "no \"%.*s\" among:", static_cast<int>(label.size()), label.data());
            for (const gui::ItemRecord& r : gui::frame_items()) std::fprintf(stderr, " [%s]", r.label.c_str());
            std::fprintf(stderr, "\n");
            return false;
        }
        ImGuiIO& io = ImGui::GetIO();
        // An auto-sized dialog settles over a few frames (its first ones are laid out hidden): aim
        // once it stayed put for a few. ImGui rounds the mouse position down, so aim at a whole pixel.
        int still = 0;
        for (int i = 0; i < 30 && still < 3; ++i) {
            const auto aimed = find();
            if (!aimed) return false;
            const ImVec2 centre(std::floor(aimed->centre().x), std::floor(aimed->centre().y));
            still = centre.x == io.MousePos.x && centre.y == io.MousePos.y ? still + 1 : 0;
            io.MousePos = centre;
            frame();
        }
        timing_ = true;
        io.MouseDown[0] = true;
        frame();
        frame();
        return true;
    }

    // Frames until `done` holds; false when it never did.
    bool until(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
        while (std::chrono::steady_clock::now() < give_up) {
            if (done()) return true;
            frame();
        }
        return false;
    }

    double longest() const { return longest_; }
    int count() const { return count_; }

  private:
    App& app_;
    bool timing_ = false;
    double longest_ = 0;
    int count_ = 0;
};

void clear_data_dir() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(core::data_dir(), ec)) fs::remove_all(entry.path(), ec);
}

struct Created {
    tarnwick::vault::Vault vault;
    tarnwick::hardening::SharedKey key;
};

// A vault under kPassphrase at the recommended (real) key-derivation cost, saved as local_vault.enc.
std::optional<Created> create_saved_vault() {
    auto created = storage::create_vault_with_passphrase(bytes_of(kPassphrase));
    if (!created.has_value()) return std::nullopt;
    if (!storage::save_vault_envelope(created->vault, *created->master_key).has_value()) return std::nullopt;
    return Created{std::move(created->vault), std::move(created->master_key)};
}

// The vault unlocked over `created` with `dialog` open.
void open_dialog(App& app, Created created, tarnwick::state::VaultModal dialog) {
    auto session = std::make_unique<state::VaultSession>(std::move(created.vault), std::move(created.key));
    // Saved as it stands: an unsaved session would hold the passphrase change back.
    session->saved_updated_at = session->vault.updated_at;
    session->modal = std::move(dialog);
    std::lock_guard lock(app.state->mutex);
    app.state->state = state::Unlocked{std::move(session)};
}

template <typename Dialog>
bool dialog_open(App& app) {
    std::lock_guard lock(app.state->mutex);
    const state::VaultSession* s = state::session_of(app.state->state);
    return s != nullptr && std::holds_alternative<Dialog>(s->modal);
}

bool unlocked(App& app) {
    std::lock_guard lock(app.state->mutex);
    return state::is_unlocked(app.state->state);
}

// The next case starts from an empty data folder: nothing of this one may still be writing.
void wait_for_workers(Frames& frames) {
    (void)frames.until([] { return tarnwick::state::running_jobs() == 0; });
}

struct Figure {
    double longest = -1;
    int frames = 0;
};

Figure measure(std::string_view button, const std::function<void(App&)>& setup, const std::function<bool(App&)>& done) {
    clear_data_dir();
    auto app = App::create();
    app->watchdog_started = true;
    Frames frames(*app);
    setup(*app);
    frames.frame();
    Figure figure;
    const bool clicked = frames.click(button);
    if (!clicked) std::fprintf(stderr, "not clicked\n");
    if (clicked && frames.until([&] { return done(*app); })) {
        figure.longest = frames.longest();
        figure.frames = frames.count();
    }
    wait_for_workers(frames);
    return figure;
}

Figure passphrase_change() {
    return measure(
        "Change Passphrase",
        [](App& app) {
            auto created = create_saved_vault();
            if (!created) return;
            modal::ChangePassphrase d;
            d.current.append(kPassphrase);
            d.new_passphrase.append(kNewPassphrase);
            d.confirm.append(kNewPassphrase);
            open_dialog(app, std::move(*created), std::move(d));
        },
        [](App& app) { return !dialog_open<modal::ChangePassphrase>(app); });
}

// The cloud copy: this vault re-keyed under kNewPassphrase elsewhere, staged as the pending remote.
Figure rekeyed_adoption() {
    return measure(
        "Use New Passphrase",
        [](App& app) {
            auto created = create_saved_vault();
            if (!created) return;
            const fs::path local = core::local_vault_path();
            auto before = storage::read_vault_file(local);
            if (!before.has_value()) return;
            tarnwick::vault::Vault elsewhere = created->vault;
            tarnwick::hardening::SharedKey elsewhere_key = created->key;
            if (!storage::change_master_passphrase(bytes_of(kPassphrase), bytes_of(kNewPassphrase), elsewhere,
                                                   elsewhere_key)
                     .has_value())
                return;
            auto rekeyed = storage::read_vault_file(local);
            if (!rekeyed.has_value()) return;
            clear_data_dir();
            if (!tarnwick::fsutil::write_atomic(local, before->span()).has_value()) return;
            if (!storage::save_vault_envelope(created->vault, *created->key).has_value()) return;
            if (!storage::stage_rekeyed_remote(rekeyed->span(), "etag-elsewhere").has_value()) return;
            modal::RemoteRekeyed d;
            d.new_passphrase.append(kNewPassphrase);
            open_dialog(app, std::move(*created), std::move(d));
        },
        [](App& app) { return !dialog_open<modal::RemoteRekeyed>(app); });
}

// Until the check has answered: the reset then starts (the session ends for the busy screen).
Figure factory_reset_check() {
    return measure(
        "Confirm Reset",
        [](App& app) {
            auto created = create_saved_vault();
            if (!created) return;
            modal::FactoryReset d;
            d.passphrase.append(kPassphrase);
            open_dialog(app, std::move(*created), std::move(d));
        },
        [](App& app) { return !dialog_open<modal::FactoryReset>(app); });
}

// A vault saved under kPassphrase, read back as the unlock screens find it, with the passphrase typed.
std::optional<tarnwick::SecretBytes> saved_vault_typed(App& app) {
    if (!create_saved_vault()) return std::nullopt;
    auto bytes = storage::read_vault_file(core::local_vault_path());
    if (!bytes.has_value()) return std::nullopt;
    app.pre_unlock.passphrase.append(kPassphrase);
    return std::move(*bytes);
}

Figure vault_unlock() {
    return measure(
        "Unlock",
        [](App& app) {
            auto bytes = saved_vault_typed(app);
            if (!bytes) return;
            std::lock_guard lock(app.state->mutex);
            app.state->state = state::UnlockVault{std::move(*bytes), std::string(), std::nullopt, nullptr};
        },
        unlocked);
}

// tokencache.enc sealed under the vault's key, as a connected device keeps it.
Figure token_cache_unlock() {
    return measure(
        "Unlock",
        [](App& app) {
            auto bytes = saved_vault_typed(app);
            if (!bytes) return;
            auto opened = storage::unlock_vault(bytes_of(kPassphrase), bytes->span());
            if (!opened.has_value()) return;
            drive::AuthenticatedTokenCache cache;
            cache.salt = opened->salt;
            cache.kdf = opened->kdf;
            auto plain = cache.to_json();
            if (!plain.has_value()) return;
            auto sealed = drive::encrypt_token_cache(plain->span(), *opened->master_key, opened->salt, opened->kdf);
            if (!sealed.has_value()) return;
            auto text = sealed->to_json();
            if (!text.has_value()) return;
            if (!tarnwick::fsutil::write_atomic(core::token_cache_path(), text->span()).has_value()) return;
            std::lock_guard lock(app.state->mutex);
            app.state->state = state::UnlockTokenCache{};
        },
        unlocked);
}

// The derivation and the first save of a new vault kept on this device.
Figure create_vault() {
    return measure(
        "Create Vault",
        [](App& app) {
            app.pre_unlock.passphrase.append(kPassphrase);
            app.pre_unlock.confirm.append(kPassphrase);
            std::lock_guard lock(app.state->mutex);
            app.state->state = state::CreateVault{};
        },
        unlocked);
}

// The local save of a vault with an unsaved edit, until the close it asks for.
Figure save_and_exit() {
    gui::testing::reset();
    const Figure figure = measure(
        "Save & Exit",
        [](App& app) {
            auto created = create_saved_vault();
            if (!created) return;
            auto session = std::make_unique<state::VaultSession>(std::move(created->vault), std::move(created->key));
            if (!session->vault.add_folder(tarnwick::vault::kRootId, "Unsaved folder").has_value()) return;
            session->exit_prompt = true;
            // Only Save & Exit writes: the background save would take the edit first.
            app.save_running->store(true);
            std::lock_guard lock(app.state->mutex);
            app.state->state = state::Unlocked{std::move(session)};
        },
        [](App&) { return gui::close_requested(); });
    gui::testing::reset();
    return figure;
}

}  // namespace

int main() {
    const tarnwick::bench::HeadlessUi ui(ImVec2(1280, 800));
    if (!ui.ok()) return 2;
    // Google stays out of reach: a sync pass an unlock starts fails at once on a closed port.
    drive::GoogleSettings closed = drive::build_google_settings();
    for (std::string* uri :
         {&closed.auth_uri, &closed.token_uri, &closed.revoke_uri, &closed.api_base, &closed.upload_base})
        *uri = "http://127.0.0.1:9/closed";
    if (!drive::set_google_override(closed)) return 2;

    struct Case {
        const char* name;
        Figure (*run)();
    };
    bool ok = true;
    for (const Case& c : {Case{"change passphrase", passphrase_change}, Case{"re-keyed adoption", rekeyed_adoption},
                          Case{"factory reset check", factory_reset_check}, Case{"vault unlock", vault_unlock},
                          Case{"token-cache unlock", token_cache_unlock}, Case{"create vault", create_vault},
                          Case{"save & exit", save_and_exit}}) {
        // Each round is a whole dialog from its opening to its end; the figure is the median of
        // the rounds' longest frames, so one frame the busy machine stalled does not decide.
        std::vector<double> longest;
        for (int round = 0; round < tarnwick::bench::kMinRounds; ++round) {
            const Figure f = c.run();
            if (f.longest < 0) {
                std::printf("%-20s did not complete\n", c.name);
                drive::clear_google_override();
                return 2;
            }
            longest.push_back(f.longest);
        }
        const std::string name = std::string(c.name) + ": longest frame";
        ok = tarnwick::bench::report_time(name.c_str(), tarnwick::bench::stats_of(std::move(longest)), kLimitSeconds) &&
             ok;
    }
    drive::clear_google_override();
    return ok ? 0 : 1;
}
