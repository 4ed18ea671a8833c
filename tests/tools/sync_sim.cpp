// The multi-device sync simulation: one fake Google server in this process and several devices,
// each a child process of this program with a home of its own, driving the program's real
// connect, unlock, save-and-upload and sync-pass code headlessly. Seeded random edits, saves and
// passes are interleaved with injected faults; then the faults stop, the devices sync until
// nothing changes, and the invariant is checked: every device and the cloud hold the same
// content, no decision dialog opened, and every entry value an edit wrote survives (in its entry
// or a "(Conflict Copy)") unless a later edit on a device that held it overwrote or deleted it.
// A failure prints the seed and the event log.
//
// Besides failed requests the faults include a misbehaving cloud: the file rolled back by one to
// three revisions, an upload answered 404 once, a second vault file, the grant revoked in the
// middle of a pass, a run of uploads answered 412, and a device that disconnects and connects
// again. A value that only a Keep Local answer to the Cloud Version Warning dropped counts as
// refused by the user, not lost.
//
//   sync_sim [--seed N] [--devices N] [--events N] [--fault-rate P] [--cloud-share P]
//            [--only-cloud-fault KIND] [--scenario NAME] [--log] [--trace VALUE]
//   sync_sim --bench [--seed N]        requests per operation, fault-free
//   sync_sim --storm SECONDS [--storm-target R] [--seed N]   requests per second, uploads refused
//   scenarios: random (default), change-during-download, ignore-if-match, rolled-back-copy,
//              upload-404, second-vault-file, revoked-grant, conflict-storm, disconnect-connect
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "browser.h"
#include "core/paths.h"
#include "drive/http.h"
#include "drive/settings.h"
#include "fsutil.h"
#include "jobs/drive_sign_out.h"
#include "jobs/save.h"
#include "jobs/vault_unlock.h"
#include "state/clock.h"
#include "state/state.h"
#include "state/vault_modal.h"
#include "storage/create.h"
#include "storage/open.h"
#include "support/fake_google.h"
#include "sync/drive_unlock.h"
#include "sync/sync.h"
#include "views/vault/cloud_decisions.h"

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

constexpr std::string_view kPassphrase = "correct horse battery staple 2026 sim";
constexpr auto kWaitLimit = std::chrono::seconds(120);

// The first letter of every value an edit writes into the field.
std::string prefix(const std::string& field) {
    if (field == "title") return "T";
    if (field == "username") return "U";
    if (field == "password") return "P";
    if (field == "url") return "L";
    return "N";
}

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The device: one process, one data directory, one shared screen state, as the program has.
// ---------------------------------------------------------------------------------------------

class Device {
  public:
    Device() {
        shared_->state = state::Welcome{};
        browser::testing::set_launcher(browser_.launcher());
    }

    void run() {
        std::string line;
        while (std::getline(std::cin, line)) {
            const auto words = split(line, ' ');
            const std::string& cmd = words[0];
            if (cmd == "quit") break;
            if (cmd == "connect") {
                connect();
            } else if (cmd == "edit" && (words.size() == 3 || words.size() == 4)) {
                edit(std::stoull(words[1]), words[2], words.size() == 4 && words[3] == "add");
            } else if (cmd == "save") {
                save();
            } else if (cmd == "sync") {
                sync();
            } else if (cmd == "sync_edit" && words.size() == 4) {
                sync_edit(std::stoull(words[1]), words[2], std::stoi(words[3]));
            } else if (cmd == "drop_base") {
                std::error_code ec;
                fs::remove(core::data_dir() / core::kBaseSnapshotFile, ec);
            } else if (cmd == "disconnect") {
                disconnect();
            } else if (cmd == "keep_local") {
                keep_local();
            } else if (cmd == "later") {
                later();
            } else if (cmd == "frames" && words.size() == 5) {
                frames(std::stoi(words[1]), std::stoi(words[2]), std::stoull(words[3]), words[4]);
            } else if (cmd == "dump") {
                dump_session();
            } else if (cmd == "open" && words.size() == 2) {
                dump_file(words[1]);
            }
            finish();
        }
    }

  private:
    state::SharedAppState shared_ = std::make_shared<state::SharedState>();
    state::Runtime runtime_ = state::make_runtime();
    state::SharedAuthUrlSlot slot_ = std::make_shared<state::AuthUrlSlot>();
    std::shared_ptr<std::atomic<bool>> save_running_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<state::SharedSaveRetry> save_retry_ = std::make_shared<state::SharedSaveRetry>();
    testing::TestBrowser browser_;
    std::optional<state::Clock::time_point> last_toast_;
    bool hung_ = false;

    void out(const std::string& text) { std::cout << text << '\n'; }

    // The status line every answer ends with: screen, client, dialog, unsaved, a new toast.
    void finish() {
        std::string toast;
        std::string dialog = "none";
        int screen = 0;
        bool client = false;
        bool unsaved = false;
        {
            std::lock_guard lock(shared_->mutex);
            screen = static_cast<int>(shared_->state.index());
            if (state::VaultSession* s = state::session_of(shared_->state)) {
                client = s->drive_client != nullptr;
                unsaved = s->unsaved();
                if (std::holds_alternative<state::modal::RollbackWarning>(s->modal)) dialog = "rollback";
                if (std::holds_alternative<state::modal::RemoteRekeyed>(s->modal)) dialog = "rekeyed";
                if (s->toast && (!last_toast_ || s->toast->posted != *last_toast_)) {
                    toast = s->toast->text;
                    last_toast_ = s->toast->posted;
                }
            } else if (const auto* e = std::get_if<state::Error>(&shared_->state)) {
                toast = e->message;
            } else if (const auto* u = std::get_if<state::UnlockVault>(&shared_->state); u && u->error) {
                toast = *u->error;
            }
        }
        std::cout << "END\t" << screen << '\t' << client << '\t' << dialog << '\t' << unsaved << '\t' << hung_ << '\t'
                  << toast << std::endl;
    }

    template <typename Pred>
    bool wait_for(Pred pred) {
        const auto until = std::chrono::steady_clock::now() + kWaitLimit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) {
                hung_ = true;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    state::SharedSyncActivity activity() {
        std::lock_guard lock(shared_->mutex);
        state::VaultSession* s = state::session_of(shared_->state);
        return s != nullptr ? s->sync_activity : nullptr;
    }

    void wait_idle() {
        // The save job's own thread may still be ending; a pass it asked for is admitted before it returns.
        wait_for([&] { return !save_running_->load(); });
        if (auto a = activity()) wait_for([&] { return a->idle(); });
    }

    void connect() {
        {
            std::lock_guard lock(shared_->mutex);
            if (state::is_unlocked(shared_->state)) return;
            shared_->state = state::ConnectDrive{slot_};
        }
        sync::spawn_connect_worker(shared_, runtime_, slot_, nullptr, std::nullopt);
        wait_for([&] {
            std::lock_guard lock(shared_->mutex);
            return !std::holds_alternative<state::ConnectDrive>(shared_->state);
        });
        std::unique_lock lock(shared_->mutex);
        if (auto* create = std::get_if<state::CreateVault>(&shared_->state)) {
            drive::SharedDriveClient client = create->drive_client;
            lock.unlock();
            create_vault(client);
        } else if (auto* unlock = std::get_if<state::UnlockVault>(&shared_->state)) {
            jobs::VaultUnlockJob job;
            job.passphrase = SecretString(kPassphrase.data(), kPassphrase.size());
            job.envelope_bytes = SecretBytes(unlock->envelope_bytes.data(), unlock->envelope_bytes.size());
            job.etag = unlock->etag;
            job.runtime = runtime_;
            job.session_generation = state::SESSION_GENERATION.load();
            job.sync_generation = state::SYNC_GENERATION.load();
            job.drive_client = unlock->drive_client;
            shared_->state = state::Busy{"Decrypting...", false};
            lock.unlock();
            // The body and the frame's hand-back in one go: the next screen, then what follows it.
            jobs::UnlockOutcome outcome = jobs::unlock_vault_task(job);
            job.passphrase.clear();
            if (outcome.next) {
                lock.lock();
                shared_->state = std::move(*outcome.next);
                lock.unlock();
                jobs::start_after_unlock(std::move(outcome.after), shared_, runtime_);
            }
        } else if (std::holds_alternative<state::Error>(shared_->state)) {
            lock.unlock();
            finish_error();
        }
    }

    // The error screen's way back, as a user would take it: the welcome screen again.
    void finish_error() {
        std::lock_guard lock(shared_->mutex);
        std::cout << "I\terror screen\n";
    }

    // The create screen's submit with a Drive client (the policy, creation, the token cache under
    // the new key; the vault counts as unsaved so the first save creates the cloud file).
    void create_vault(const drive::SharedDriveClient& client) {
        auto created = storage::create_vault(std::span<const unsigned char>(
            reinterpret_cast<const unsigned char*>(kPassphrase.data()), kPassphrase.size()));
        if (!created.has_value()) {
            out("I\tcreate failed: " + created.error().fmt());
            return;
        }
        sync::save_token_cache_blocking(runtime_, client, created->master_key, std::string(created->vault.salt.view()),
                                        state::SESSION_GENERATION.load(), state::SYNC_GENERATION.load());
        auto session = std::make_unique<state::VaultSession>(std::move(created->vault), created->master_key);
        session->drive_client = client;
        session->saved_updated_at = 0;
        std::lock_guard lock(shared_->mutex);
        shared_->state = state::Unlocked{std::move(session)};
    }

    struct Place {
        vault::Folder* folder;
        std::string path;
    };

    static void collect(vault::Folder& f, const std::string& path, std::vector<Place>& out) {
        out.push_back({&f, path});
        for (auto& sub : f.subfolders) collect(sub, path + "/" + std::string(sub.id.view()), out);
    }

    static bool inside(const vault::Folder& f, std::string_view id) {
        if (f.id.view() == id) return true;
        return std::any_of(f.subfolders.begin(), f.subfolders.end(), [&](const auto& s) { return inside(s, id); });
    }

    // Every value the subtree holds, as "O" lines: what deleting it takes away.
    void report_removed(const vault::Folder& f, const hardening::LockedKey& entry_key, bool with_name) {
        if (with_name) out("O\tfolder\t" + std::string(f.name.view()));
        for (const auto& e : f.entries) report_entry(e, entry_key, "O");
        for (const auto& s : f.subfolders) report_removed(s, entry_key, true);
    }

    void report_entry(const vault::PasswordEntry& e, const hardening::LockedKey& entry_key, const std::string& tag) {
        out(tag + "\ttitle\t" + std::string(e.title.view()));
        out(tag + "\tusername\t" + std::string(e.username.view()));
        out(tag + "\tpassword\t" + std::string(e.decrypt_password_or_empty(entry_key).view()));
        out(tag + "\turl\t" + std::string(e.url ? e.url->view() : ""));
        out(tag + "\tnotes\t" + std::string(e.notes ? e.notes->view() : ""));
    }

    void edit(std::uint64_t seed, const std::string& mark, bool add = false) {
        std::lock_guard lock(shared_->mutex);
        state::VaultSession* s = state::session_of(shared_->state);
        if (s == nullptr) return;
        std::mt19937_64 rng(seed);
        vault::Vault& v = s->vault;
        const hardening::LockedKey& key = *s->key;
        const auto entry_key = v.entry_key(key);
        std::vector<Place> folders;
        collect(v.root, "", folders);
        std::vector<std::pair<vault::PasswordEntry*, vault::Folder*>> entries;
        for (auto& p : folders) {
            for (auto& e : p.folder->entries) entries.push_back({&e, p.folder});
        }
        auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
        const std::uint64_t roll = rng() % 100;
        auto any_folder = [&]() -> vault::Folder& { return *folders[pick(folders.size())].folder; };
        // Folders are kept shallow: the tree may not pass 16 levels.
        if (add || entries.empty() || roll < 25) {
            const std::string pw = "P" + mark;
            vault::Folder& f = any_folder();
            const std::string folder_id(f.id.view());
            auto added = v.add_entry(
                folder_id, "T" + mark, "U" + mark,
                std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(pw.data()), pw.size()),
                std::string_view("L" + mark), std::string_view("N" + mark), key);
            if (added.has_value()) {
                out("A\tadd entry " + *added);
                for (const char* field : {"title", "username", "password", "url", "notes"}) {
                    out("W\t" + std::string(field) + "\t" + prefix(field) + mark);
                }
            }
            return;
        }
        auto [entry, holder] = entries[pick(entries.size())];
        const std::string id = entry->id;
        if (roll < 60) {
            static const char* kFields[] = {"title", "username", "password", "url", "notes"};
            const std::string field = kFields[pick(5)];
            const std::string value = prefix(field) + mark;
            std::string old;
            if (field == "title") old = entry->title.view();
            if (field == "username") old = entry->username.view();
            if (field == "password") old = entry->decrypt_password_or_empty(*entry_key).view();
            if (field == "url") old = entry->url ? entry->url->view() : "";
            if (field == "notes") old = entry->notes ? entry->notes->view() : "";
            const auto bytes =
                std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(value.data()), value.size());
            auto done = v.update_entry(
                id, field == "title" ? std::optional<std::string_view>(value) : std::nullopt,
                field == "username" ? std::optional<std::string_view>(value) : std::nullopt,
                field == "password" ? std::optional<std::span<const unsigned char>>(bytes) : std::nullopt,
                field == "url" ? vault::FieldEdit::set(value) : vault::FieldEdit::leave(),
                field == "notes" ? vault::FieldEdit::set(value) : vault::FieldEdit::leave(), key);
            if (done.has_value()) {
                out("A\tedit " + field + " of " + id);
                out("O\t" + field + "\t" + old);
                out("W\t" + field + "\t" + value);
            }
        } else if (roll < 70) {
            vault::Folder& target = any_folder();
            if (v.move_entry(id, target.id.view()).has_value()) {
                out("A\tmove entry " + id + " to " + std::string(target.id.view()));
            }
        } else if (roll < 78) {
            out("A\tdelete entry " + id);
            report_entry(*entry, *entry_key, "O");
            (void)v.delete_entry(id);
        } else if (roll < 86) {
            vault::Folder& parent = folders.size() > 6 ? *folders[0].folder : any_folder();
            if (auto added = v.add_folder(parent.id.view(), "F" + mark); added.has_value()) {
                out("A\tadd folder " + std::string(added->view()));
                out("W\tfolder\tF" + mark);
            }
        } else if (folders.size() > 1) {
            vault::Folder& f = *folders[1 + pick(folders.size() - 1)].folder;
            const std::string fid(f.id.view());
            if (roll < 92) {
                const std::string old(f.name.view());
                if (v.rename_folder(fid, "F" + mark).has_value()) {
                    out("A\trename folder " + fid);
                    out("O\tfolder\t" + old);
                    out("W\tfolder\tF" + mark);
                }
            } else if (roll < 96) {
                vault::Folder& target = any_folder();
                const std::string tid(target.id.view());
                if (!inside(f, tid) && v.move_folder(fid, tid).has_value()) {
                    out("A\tmove folder " + fid + " to " + tid);
                }
            } else {
                out("A\tdelete folder " + fid);
                report_removed(f, *entry_key, true);
                (void)v.delete_folder(fid);
            }
        }
    }

    // The frame's background save, as the shell starts it.
    void save() {
        jobs::SaveJob job;
        {
            std::lock_guard lock(shared_->mutex);
            state::VaultSession* s = state::session_of(shared_->state);
            if (s == nullptr || !s->unsaved() || s->read_only || !s->sync_activity->idle()) return;
            job.vault_copy = s->vault;
            job.copy_updated_at = s->vault.updated_at;
            job.key = s->key;
            job.etag = s->etag;
            job.drive_client = s->drive_client;
            job.upload_allowed =
                !state::is_pending_cloud_decision(s->modal) && !fsutil::exists(core::pending_remote_path());
            job.generation = state::SESSION_GENERATION.load();
            job.state = shared_;
            job.runtime = runtime_;
            job.save_running = save_running_;
            job.save_retry = save_retry_;
        }
        save_running_->store(true);
        jobs::run_save_worker(std::move(job));
        wait_idle();
    }

    // The frame loop for `ms` of real time while the user adds an entry every `edit_every_ms`:
    // each frame (60 a second) the shell's save gate starts a save when one is due.
    void frames(int ms, int edit_every_ms, std::uint64_t seed, const std::string& mark) {
        using std::chrono::milliseconds;
        const auto start = std::chrono::steady_clock::now();
        auto next_edit = start;
        int edits = 0;
        while (std::chrono::steady_clock::now() - start < milliseconds(ms)) {
            if (std::chrono::steady_clock::now() >= next_edit) {
                edit(seed + static_cast<std::uint64_t>(edits), mark + "f" + std::to_string(edits), true);
                ++edits;
                next_edit += milliseconds(edit_every_ms);
            }
            bool due = false;
            {
                std::lock_guard lock(shared_->mutex);
                const state::VaultSession* s = state::session_of(shared_->state);
                if (s != nullptr && s->unsaved() && !s->read_only && s->sync_activity->idle() &&
                    !save_running_->load()) {
                    std::lock_guard retry_lock(save_retry_->mutex);
                    due = jobs::save_due(save_retry_->state, s->vault.updated_at, state::now());
                }
            }
            if (due) save();
            std::this_thread::sleep_for(milliseconds(16));
        }
        wait_idle();
    }

    // Sync Now, and Reconnect after the client was lost: both ask for a pass.
    bool request() {
        std::lock_guard lock(shared_->mutex);
        state::VaultSession* s = state::session_of(shared_->state);
        if (s == nullptr) return false;
        state::SharedSyncActivity a = s->sync_activity;
        hardening::SharedKey key = s->key;
        const std::string salt(s->vault.salt.view());
        // request_sync takes the screen-state mutex only in its failure path.
        shared_->mutex.unlock();
        sync::request_sync(shared_, a, runtime_, key, salt);
        shared_->mutex.lock();
        return true;
    }

    void sync() {
        if (!request()) {
            connect();
            return;
        }
        wait_idle();
    }

    void sync_edit(std::uint64_t seed, const std::string& mark, int delay_ms) {
        if (!request()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        edit(seed, mark, true);
        wait_idle();
    }

    // The Google Drive card's Disconnect: the grant revoked, the token cache and the sync state
    // gone, the vault kept on this device. The next "sync" signs in again (Connect).
    void disconnect() {
        wait_idle();
        std::lock_guard lock(shared_->mutex);
        state::VaultSession* s = state::session_of(shared_->state);
        if (s == nullptr) return;
        jobs::disconnect_drive(*s, runtime_);
        out("A\tdisconnect");
    }

    static void collect_values(const vault::Folder& f, const hardening::LockedKey& entry_key,
                               std::set<std::pair<std::string, std::string>>& out) {
        for (const auto& e : f.entries) {
            out.emplace("title", std::string(e.title.view()));
            out.emplace("username", std::string(e.username.view()));
            out.emplace("password", std::string(e.decrypt_password_or_empty(entry_key).view()));
            out.emplace("url", std::string(e.url ? e.url->view() : ""));
            out.emplace("notes", std::string(e.notes ? e.notes->view() : ""));
        }
        for (const auto& sub : f.subfolders) collect_values(sub, entry_key, out);
    }

    // The Cloud Version Warning answered as it recommends: Keep Local. What the refused copy held
    // and the kept vault does not is reported ("R" lines): the user was asked, and chose.
    void keep_local() {
        std::lock_guard lock(shared_->mutex);
        state::VaultSession* s = state::session_of(shared_->state);
        if (s == nullptr || !std::holds_alternative<state::modal::RollbackWarning>(s->modal)) return;
        std::set<std::pair<std::string, std::string>> refused;
        if (auto bytes = storage::read_vault_file(core::pending_remote_path()); bytes.has_value()) {
            if (auto opened = storage::open_vault_envelope(bytes->span(), *s->key); opened.has_value())
                collect_values(opened->vault.root, *opened->vault.entry_key(*s->key), refused);
        }
        const state::facts::FrameFacts facts = state::facts::gather();
        std::optional<state::AppState> next_state;
        const std::optional<std::string> block;
        std::uint8_t focus_frames = 0;
        std::optional<SecretString> selected;
        std::optional<state::RevealedPassword> revealed;
        views::vault::ModalEffects effects;
        views::vault::ModalContext ctx{*s,       facts,        next_state,           block,  shared_,
                                       runtime_, focus_frames, {selected, revealed}, effects};
        views::vault::apply_rollback_choice(ctx, views::vault::RollbackChoice::KeepLocal);
        // The file work runs on a worker; the frames that follow take its outcome.
        while (state::runs_cloud_decision(s->modal)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            views::vault::apply_rollback_choice(ctx, views::vault::RollbackChoice::None);
        }
        out("A\tkeep local");
        std::set<std::pair<std::string, std::string>> kept;
        collect_values(s->vault.root, *s->vault.entry_key(*s->key), kept);
        for (const auto& [field, value] : refused) {
            if (!value.empty() && kept.count({field, value}) == 0) out("R\t" + field + "\t" + value);
        }
    }

    // A minute passes: every back-off has run out, so the next save may upload.
    void later() {
        state::testing::advance_clock(std::chrono::seconds(61));
        out("A\ta minute later");
    }

    void dump_folder(const vault::Folder& f, const std::string& path, const hardening::LockedKey& entry_key) {
        out("F\t" + path + "\t" + std::string(f.name.view()));
        for (const auto& e : f.entries) {
            out("E\t" + path + "\t" + e.id + "\t" + std::string(e.title.view()) + "\t" +
                std::string(e.username.view()) + "\t" + std::string(e.decrypt_password_or_empty(entry_key).view()) +
                "\t" + std::string(e.url ? e.url->view() : "") + "\t" + std::string(e.notes ? e.notes->view() : ""));
        }
        for (const auto& s : f.subfolders) dump_folder(s, path + "/" + std::string(s.id.view()), entry_key);
    }

    void dump_session() {
        std::lock_guard lock(shared_->mutex);
        state::VaultSession* s = state::session_of(shared_->state);
        if (s == nullptr) return;
        dump_folder(s->vault.root, "", *s->vault.entry_key(*s->key));
    }

    void dump_file(const std::string& path) {
        std::lock_guard lock(shared_->mutex);
        state::VaultSession* s = state::session_of(shared_->state);
        if (s == nullptr) return;
        auto bytes = storage::read_vault_file(path);
        if (!bytes.has_value()) return;
        auto opened = storage::open_vault_envelope(bytes->span(), *s->key);
        if (!opened.has_value()) {
            out("I\tcloud copy does not open: " + opened.error().fmt());
            return;
        }
        dump_folder(opened->vault.root, "", *opened->vault.entry_key(*s->key));
    }
};

// ---------------------------------------------------------------------------------------------
// The coordinator: the fake server, the devices, the faults, the model and the checks.
// ---------------------------------------------------------------------------------------------

struct Reply {
    std::vector<std::string> lines;
    int screen = 0;
    bool client = false;
    std::string dialog;
    bool unsaved = false;
    bool hung = false;
    std::string toast;
    bool dead = false;
};

class DeviceProcess {
  public:
    DeviceProcess(const std::string& self, const fs::path& home, const std::string& urls) {
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            fs::create_directories(home / "home");
            fs::create_directories(home / "data");
            fs::create_directories(home / "config");
            setenv("HOME", (home / "home").c_str(), 1);
            setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            setenv("TARNWICK_GOOGLE_OVERRIDE", urls.c_str(), 1);
            unsetenv("TARNWICK_PORTABLE_DIR");
            execl(self.c_str(), self.c_str(), "--device", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        in_ = fdopen(to_child[1], "w");
        out_ = fdopen(from_child[0], "r");
    }
    ~DeviceProcess() {
        if (in_ != nullptr) {
            std::fputs("quit\n", in_);
            std::fclose(in_);
        }
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
        if (out_ != nullptr) std::fclose(out_);
    }

    void send(const std::string& line) {
        std::fputs((line + "\n").c_str(), in_);
        std::fflush(in_);
    }

    Reply receive() {
        Reply r;
        char* buf = nullptr;
        std::size_t cap = 0;
        for (;;) {
            const ssize_t n = getline(&buf, &cap, out_);
            if (n <= 0) {
                r.dead = true;
                break;
            }
            std::string line(buf, static_cast<std::size_t>(n));
            if (!line.empty() && line.back() == '\n') line.pop_back();
            if (line.rfind("END\t", 0) == 0) {
                const auto f = split(line, '\t');
                r.screen = std::stoi(f[1]);
                r.client = f[2] == "1";
                r.dialog = f[3];
                r.unsaved = f[4] == "1";
                r.hung = f[5] == "1";
                r.toast = f.size() > 6 ? f[6] : "";
                break;
            }
            r.lines.push_back(std::move(line));
        }
        std::free(buf);
        return r;
    }

    Reply call(const std::string& line) {
        send(line);
        return receive();
    }

  private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

struct Options {
    std::uint64_t seed = 1;
    int devices = 3;
    int events = 150;
    double fault_rate = 0.15;
    // Of the injected faults, the share that are the cloud's own misbehaviour (a rolled-back copy,
    // a lost file, a second file, a revoked grant, a run of refused uploads) or a device's
    // disconnect, rather than a failed request.
    double cloud_share = 0.3;
    std::string scenario = "random";
    bool bench = false;
    int storm_seconds = 0;         // --storm: the conflict storm benchmark's length
    double storm_target = 2.0;     // its most requests per second
    bool log = false;              // the event log of a run that passes, too
    std::string trace;             // a value whose whereabouts are logged after every event
    std::string only_cloud_fault;  // "rollback", "404", "second-file", "revoke", "storm" or "disconnect"
};

struct Written {
    std::string field;
    std::string value;
    std::size_t event = 0;
};

class Simulation {
  public:
    Simulation(Options o, std::string self) : o_(std::move(o)), self_(std::move(self)), rng_(o_.seed) {}

    int run() {
        char tmpl[] = "/tmp/tarnwick_sync_sim_XXXXXX";
        const char* root = mkdtemp(tmpl);
        if (root == nullptr) return 2;
        root_ = root;
        testing::FakeGoogleOptions fo;
        fake_ = std::make_unique<testing::FakeGoogle>(fo);
        if (!fake_->start()) return 2;
        const int n = o_.scenario == "random" ? o_.devices : 2;
        for (int i = 0; i < n; ++i) {
            devices_.push_back(
                std::make_unique<DeviceProcess>(self_, root_ / ("device" + std::to_string(i)), fake_->urls_json()));
        }
        bool ok = false;
        if (o_.scenario == "random") ok = random_run();
        if (o_.scenario == "change-during-download") ok = change_during_download();
        if (o_.scenario == "ignore-if-match") ok = ignore_if_match();
        if (o_.scenario == "rolled-back-copy") ok = rolled_back_copy();
        if (o_.scenario == "upload-404") ok = upload_404();
        if (o_.scenario == "second-vault-file") ok = second_vault_file();
        if (o_.scenario == "revoked-grant") ok = revoked_grant();
        if (o_.scenario == "conflict-storm") ok = conflict_storm();
        if (o_.scenario == "disconnect-connect") ok = disconnect_connect();
        devices_.clear();
        fake_->stop();
        std::error_code ec;
        fs::remove_all(root_, ec);
        if (!ok) {
            std::cerr << "FAILED: scenario " << o_.scenario << " seed " << o_.seed << "\n";
            for (const auto& e : log_) std::cerr << "  " << e << "\n";
            return 1;
        }
        for (const auto& e : log_) {
            if (o_.log || e.rfind("expectation", 0) == 0) std::cout << e << "\n";
        }
        std::cout << "ok: scenario " << o_.scenario << " seed " << o_.seed << ", " << events_run_ << " events"
                  << fault_summary() << ", " << written_.size() << " values written, 0 lost"
                  << (refused_count_ != 0 ? ", " + std::to_string(refused_count_) + " refused by a Keep Local answer"
                                          : std::string())
                  << "\n";
        return 0;
    }

  private:
    Options o_;
    std::string self_;
    std::mt19937_64 rng_;
    fs::path root_;
    std::unique_ptr<testing::FakeGoogle> fake_;
    std::vector<std::unique_ptr<DeviceProcess>> devices_;
    std::vector<std::string> log_;
    std::vector<Written> written_;
    std::set<std::string> excused_;
    // Values only a copy held that a device refused by answering the Cloud Version Warning.
    std::set<std::string> refused_;
    std::set<std::string> traced_;  // every value held somewhere after the last event (--trace)
    std::vector<Reply> last_;
    std::size_t events_run_ = 0;
    std::size_t marks_ = 0;
    bool dialog_seen_ = false;
    bool hung_ = false;
    // A cloud copy below what some device synced can only be met with the Cloud Version Warning.
    bool rollback_injected_ = false;
    std::map<std::string, int> faults_;  // cloud faults and device events injected, by kind
    std::size_t lost_ = 0;
    std::size_t refused_count_ = 0;
    // Requests per operation for the benchmark report: "upload" or "pass", with what they held.
    std::map<std::string, std::map<std::string, int>> bench_;

    void note(const std::string& text) { log_.push_back(text); }

    Reply call(std::size_t d, const std::string& line) {
        // The fake logs a request once it has answered it: a moment lets the last ones land.
        if (o_.bench) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::size_t before = fake_->requests().size();
        Reply r = devices_[d]->call(line);
        book(d, line, r);
        if (o_.bench) bench_count(line, before, r);
        if (!o_.trace.empty()) trace_value();
        return r;
    }

    // With --trace: after every event, the values that no device and no cloud file holds any more
    // (other than those a user deleted), and where the traced value is.
    void trace_value() {
        std::set<std::string> held;
        std::string where;
        const auto scan = [&](const Reply& r, const std::string& name) {
            bool has = false;
            for (const auto& l : r.lines) {
                if (l.rfind("E\t", 0) != 0) continue;
                const auto f = split(l, '\t');
                for (std::size_t i = 3; i < f.size(); ++i) held.insert(f[i]);
                if (l.find(o_.trace) != std::string::npos) has = true;
            }
            if (has) where += " " + name;
        };
        for (std::size_t d = 0; d < devices_.size(); ++d) scan(devices_[d]->call("dump"), "dev" + std::to_string(d));
        for (auto& f : fake_->files()) {
            if (f.name != "Tarnwick_data.enc" || f.trashed) continue;
            const fs::path p = root_ / "trace.enc";
            std::ofstream(p, std::ios::binary)
                .write(reinterpret_cast<const char*>(f.content.data()), static_cast<std::streamsize>(f.content.size()));
            scan(devices_[0]->call("open " + p.string()), "file:" + f.id.substr(0, 6));
        }
        std::string gone;
        for (const auto& v : traced_) {
            if (held.count(v) == 0 && excused_.count(v) == 0) gone += " " + v;
        }
        if (!gone.empty()) note("    VANISHED:" + gone);
        traced_ = std::move(held);
        note("    trace " + o_.trace + ":" + (where.empty() ? " nowhere" : where));
    }

    void book(std::size_t d, const std::string& line, const Reply& r) {
        ++events_run_;
        std::string text = "[" + std::to_string(events_run_) + "] dev" + std::to_string(d) + " " + line;
        for (const auto& l : r.lines) {
            const auto f = split(l, '\t');
            if (f[0] == "A" || f[0] == "I") text += " | " + f[1];
            if (f[0] == "W" && f.size() == 3) written_.push_back({f[1], f[2], events_run_});
            if (f[0] == "O" && f.size() == 3 && !f[2].empty()) excused_.insert(f[2]);
            if (f[0] == "R" && f.size() == 3) refused_.insert(f[2]);
        }
        text += " -> screen " + std::to_string(r.screen) + (r.client ? " client" : " no-client");
        if (r.dialog != "none") text += " DIALOG " + r.dialog;
        if (!r.toast.empty()) text += " toast \"" + r.toast + "\"";
        if (r.hung) text += " HUNG";
        if (r.dead) text += " DEVICE DIED";
        note(text);
        if (r.dialog != "none") dialog_seen_ = true;
        if (r.hung || r.dead) hung_ = true;
        if (last_.size() <= d) last_.resize(d + 1);
        last_[d] = r;
    }

    std::string mark() { return "m" + std::to_string(++marks_) + "x" + std::to_string(o_.seed); }

    std::uint64_t next() { return rng_(); }

    std::string fault_summary() const {
        std::string out;
        for (const auto& [kind, n] : faults_) out += (out.empty() ? " (" : ", ") + kind + " " + std::to_string(n);
        return out.empty() ? out : out + ")";
    }

    // The newest file of the vault in the cloud, if there is one.
    std::optional<testing::FakeFile> newest_vault_file() const {
        std::optional<testing::FakeFile> newest;
        for (auto& f : fake_->files()) {
            if (f.name != "Tarnwick_data.enc" || f.trashed) continue;
            if (!newest || f.modified_time > newest->modified_time) newest = f;
        }
        return newest;
    }

    bool roll_back(int revisions) {
        const auto f = newest_vault_file();
        if (!f || !fake_->roll_back_file(f->id, revisions)) return false;
        rollback_injected_ = true;
        ++faults_["rolled back"];
        note("fault: the cloud copy rolled back by " + std::to_string(revisions) + " revision(s)");
        return true;
    }

    void answer_upload_404() {
        testing::FakeKnob k;
        k.status = 404;
        k.body = "{\"error\":{\"code\":404,\"message\":\"File not found\"}}";
        fake_->set_knob(testing::FakeRoute::Upload, k);
        ++faults_["upload 404"];
        note("fault: next upload answered 404");
    }

    bool serve_second_file() {
        const auto f = newest_vault_file();
        if (!f) return false;
        fake_->add_file(f->content);
        ++faults_["second file"];
        note("fault: a second vault file, a copy of the newest");
        return true;
    }

    void revoke_grant_mid_pass() {
        static const testing::FakeRoute kRoutes[] = {testing::FakeRoute::List, testing::FakeRoute::Metadata,
                                                     testing::FakeRoute::Download, testing::FakeRoute::Upload};
        const testing::FakeRoute route = kRoutes[next() % 4];
        testing::FakeKnob k;
        k.revoke_grant = true;
        fake_->set_knob(route, k);
        ++faults_["grant revoked"];
        note("fault: the grant is revoked at the next " + std::string(testing::route_name(route)) + " request");
    }

    void refuse_uploads(int count) {
        testing::FakeKnob k;
        k.count = count;
        k.status = 412;
        k.body = "{\"error\":{\"code\":412,\"message\":\"Precondition Failed\"}}";
        fake_->set_knob(testing::FakeRoute::Upload, k);
        ++faults_["412 storm"];
        note("fault: the next " + std::to_string(count) + " uploads answered 412");
    }

    void inject_cloud_fault(std::size_t d) {
        static const char* kKinds[] = {"rollback", "404", "second-file", "revoke", "storm", "disconnect"};
        std::uint64_t kind = next() % 6;
        for (std::uint64_t k = 0; k < 6; ++k) {
            if (o_.only_cloud_fault == kKinds[k]) kind = k;
        }
        switch (kind) {
            case 0:
                (void)roll_back(1 + static_cast<int>(next() % 3));
                break;
            case 1:
                answer_upload_404();
                break;
            case 2:
                (void)serve_second_file();
                break;
            case 3:
                revoke_grant_mid_pass();
                break;
            case 4:
                refuse_uploads(3 + static_cast<int>(next() % 6));
                break;
            default:
                if (last_[d].client) {
                    ++faults_["disconnect"];
                    call(d, "disconnect");
                }
                break;
        }
    }

    // The dialog a device shows is answered as the user is advised to.
    void answer_dialog(std::size_t d) {
        if (last_[d].dialog == "rollback") call(d, "keep_local");
    }

    void inject_fault() {
        static const testing::FakeRoute kRoutes[] = {testing::FakeRoute::Token,    testing::FakeRoute::List,
                                                     testing::FakeRoute::Metadata, testing::FakeRoute::Download,
                                                     testing::FakeRoute::Upload,   testing::FakeRoute::Create};
        const testing::FakeRoute route = kRoutes[next() % 6];
        testing::FakeKnob k;
        std::string what;
        switch (next() % 6) {
            case 0:
                k.status = 503;
                k.body = "{\"error\":{\"code\":503,\"message\":\"Backend Error\"}}";
                what = "503";
                break;
            case 1:
                k.status = 500;
                k.body = "{\"error\":{\"code\":500,\"message\":\"Internal Error\"}}";
                what = "500";
                break;
            case 2:
                k.stall = true;
                what = "time-out";
                break;
            case 3:
                k.close_early = true;
                what = "dropped before the answer";
                break;
            case 4:
                k.close_mid_body = true;
                what = "dropped during the answer";
                break;
            default:
                if (route == testing::FakeRoute::Upload) {
                    k.status = 412;
                    k.body = "{\"error\":{\"code\":412,\"message\":\"Precondition Failed\"}}";
                    what = "412";
                } else {
                    k.delay_ms = 300;
                    what = "slow answer";
                }
                break;
        }
        fake_->set_knob(route, k);
        note("fault: next " + std::string(testing::route_name(route)) + " request: " + what);
    }

    // A race: another device's edit lands in the cloud just before this one's save.
    void race(std::size_t d) {
        const std::size_t other = (d + 1 + next() % (devices_.size() - 1)) % devices_.size();
        if (!last_[other].client || last_[other].screen != static_cast<int>(state::kUnlockedIndex)) return;
        note("race: dev" + std::to_string(other) + " saves first");
        call(other, "edit " + std::to_string(next()) + " " + mark());
        call(other, "save");
    }

    bool setup() {
        call(0, "connect");
        call(0, "edit " + std::to_string(next()) + " " + mark());
        call(0, "save");
        for (std::size_t d = 1; d < devices_.size(); ++d) {
            Reply r = call(d, "connect");
            if (r.screen != static_cast<int>(state::kUnlockedIndex)) {
                note("setup: device did not open the cloud vault");
                return false;
            }
        }
        return !hung_;
    }

    bool random_run() {
        drive_timeout_note();
        if (!setup()) return false;
        for (int e = 0; e < o_.events; ++e) {
            const std::size_t d = next() % devices_.size();
            if (next() % 1000 < static_cast<std::uint64_t>(o_.fault_rate * 1000)) {
                if (next() % 1000 < static_cast<std::uint64_t>(o_.cloud_share * 1000))
                    inject_cloud_fault(d);
                else
                    inject_fault();
            }
            answer_dialog(d);
            const Reply& st = last_[d];
            if (st.screen != static_cast<int>(state::kUnlockedIndex)) {
                call(d, "connect");
                continue;
            }
            if (!st.client && next() % 10 < 7) {
                call(d, "sync");  // Reconnect
                continue;
            }
            const std::uint64_t roll = next() % 100;
            if (roll < 5) {
                call(d, "later");
            } else if (roll < 50) {
                call(d, "edit " + std::to_string(next()) + " " + mark());
            } else if (roll < 75) {
                if (next() % 4 == 0 && devices_.size() > 1) race(d);
                call(d, "save");
            } else {
                call(d, "sync");
            }
            if (hung_) return false;
        }
        return quiesce_and_check();
    }

    void drive_timeout_note() {
        note("seed " + std::to_string(o_.seed) + ", " + std::to_string(devices_.size()) + " devices");
    }

    struct Content {
        std::vector<std::string> lines;
        bool operator==(const Content&) const = default;
    };

    Content content_of(const Reply& r) {
        Content c;
        for (const auto& l : r.lines) {
            if (l.rfind("E\t", 0) == 0 || l.rfind("F\t", 0) == 0) c.lines.push_back(l);
        }
        std::sort(c.lines.begin(), c.lines.end());
        return c;
    }

    std::optional<Content> cloud_content() {
        std::vector<testing::FakeFile> files;
        for (auto& f : fake_->files()) {
            if (f.name == "Tarnwick_data.enc" && !f.trashed) files.push_back(f);
        }
        if (files.size() != 1) {
            note("cloud holds " + std::to_string(files.size()) + " vault files");
            return std::nullopt;
        }
        const fs::path p = root_ / "cloud.enc";
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(files[0].content.data()),
                   static_cast<std::streamsize>(files[0].content.size()));
        Reply r = call(0, "open " + p.string());
        for (const auto& l : r.lines) {
            if (l.rfind("I\t", 0) == 0) return std::nullopt;
        }
        return content_of(r);
    }

    bool quiesce_and_check() {
        fake_->clear_knobs();
        note("faults stop");
        std::vector<Content> previous;
        std::int64_t previous_version = -1;
        for (int round = 0; round < 8; ++round) {
            for (std::size_t d = 0; d < devices_.size(); ++d) {
                if (last_[d].screen != static_cast<int>(state::kUnlockedIndex)) call(d, "connect");
                answer_dialog(d);
                call(d, "sync");
                answer_dialog(d);
                call(d, "later");
                call(d, "save");
            }
            std::vector<Content> now;
            for (std::size_t d = 0; d < devices_.size(); ++d) now.push_back(content_of(call(d, "dump")));
            std::int64_t version = -1;
            for (auto& f : fake_->files()) version = std::max(version, f.version);
            const bool same = std::all_of(now.begin(), now.end(), [&](const Content& c) { return c == now[0]; });
            if (same && now == previous && version == previous_version) break;
            previous = std::move(now);
            previous_version = version;
            if (hung_) return false;
        }
        return check(previous);
    }

    bool check(const std::vector<Content>& final_contents) {
        bool ok = !hung_;
        if (final_contents.empty()) return false;
        for (std::size_t d = 1; d < final_contents.size(); ++d) {
            if (!(final_contents[d] == final_contents[0])) {
                note("CHECK: dev" + std::to_string(d) + " differs from dev0");
                ok = false;
            }
        }
        for (std::size_t d = 0; d < devices_.size(); ++d) {
            if (!last_[d].client) {
                note("CHECK: dev" + std::to_string(d) + " ends without a Drive client");
                ok = false;
            }
        }
        const auto cloud = cloud_content();
        if (!cloud.has_value() || !(*cloud == final_contents[0])) {
            note("CHECK: the cloud copy differs from the devices");
            ok = false;
        }
        if (dialog_seen_ && !rollback_injected_) {
            note("CHECK: a decision dialog opened");
            ok = false;
        }
        ok = values_survive(final_contents[0]) && ok;
        return ok;
    }

    static int column(const std::string& field) {
        if (field == "title") return 3;
        if (field == "username") return 4;
        if (field == "password") return 5;
        if (field == "url") return 6;
        if (field == "notes") return 7;
        return -1;
    }

    bool present(const Content& c, const Written& w) {
        for (const auto& l : c.lines) {
            const auto f = split(l, '\t');
            if (w.field == "folder") {
                if (f[0] == "F" && f[2] == w.value) return true;
                continue;
            }
            const int col = column(w.field);
            if (f[0] != "E" || col < 0 || static_cast<std::size_t>(col) >= f.size()) continue;
            // A conflict copy carries the title with its suffix.
            if (w.field == "title" ? f[3].rfind(w.value, 0) == 0 : f[static_cast<std::size_t>(col)] == w.value) {
                return true;
            }
        }
        return false;
    }

    // A device that held the value overwrote or deleted it; a conflict copy's title carries the
    // value with its suffix.
    bool excused(const Written& w) const {
        if (excused_.count(w.value) != 0) return true;
        if (w.field != "title") return false;
        auto it = excused_.lower_bound(w.value);
        return it != excused_.end() && it->rfind(w.value, 0) == 0;
    }

    bool values_survive(const Content& c) {
        std::size_t lost = 0;
        std::size_t refused = 0;
        for (const auto& w : written_) {
            // A folder name has no conflict copy: of two renames made apart, the three-way merge
            // keeps one by design. The entries inside a folder are checked like any other.
            if (w.field == "folder") continue;
            if (excused(w) || present(c, w)) continue;
            if (refused_.count(w.value) != 0) {
                note("refused in a Cloud Version Warning: " + w.field + " value " + w.value);
                ++refused;
                continue;
            }
            note("CHECK: lost " + w.field + " value " + w.value + " written at event " + std::to_string(w.event));
            ++lost;
        }
        lost_ = lost;
        refused_count_ = refused;
        note("lost edits: " + std::to_string(lost) + " of " + std::to_string(written_.size()) + " values written" +
             (refused != 0 ? ", " + std::to_string(refused) + " refused by a Keep Local answer" : ""));
        if (lost != 0) {
            for (const auto& l : c.lines) note("final: " + l);
        }
        return lost == 0;
    }

    // --- the scenarios with expectations of their own ---------------------------------------

    bool two_synced() {
        if (!setup()) return false;
        call(1, "sync");
        call(0, "sync");
        return last_[0].client && last_[1].client;
    }

    // A pass that downloads while the user edits. With its base snapshot the pass merges both
    // edits three ways; without one (dropped) the two copies are merged without an ancestor,
    // never one replaced by the other. Either way nothing is lost.
    bool change_during_download() {
        if (!two_synced()) return false;
        const std::string with_base = edit_during_download(false);
        if (!quiesce_and_check()) return false;
        const std::string without_base = edit_during_download(true);
        note("expectation: with a base snapshot merged (got " + with_base + "), without one merged too (got " +
             without_base + ")");
        return with_base == "merged" && without_base == "merged" && quiesce_and_check() && !hung_;
    }

    std::string edit_during_download(bool drop_base) {
        call(1, "edit " + std::to_string(next()) + " " + mark() + " add");
        call(1, "save");
        if (drop_base) call(0, "drop_base");
        testing::FakeKnob slow;
        slow.delay_ms = 700;
        fake_->set_knob(testing::FakeRoute::Download, slow);
        Reply r = call(0, "sync_edit " + std::to_string(next()) + " " + mark() + " 250");
        if (r.dialog == "rollback") return "rollback warning";
        if (r.toast == sync::kMergedToast) return "merged";
        return r.toast.empty() ? "decided by the serials alone" : "toast " + r.toast;
    }

    // Two saves racing on the same revision. An honouring server refuses the second (412) and
    // the sync pass merges both edits. A server that ignores If-Match lets the second overwrite
    // the first; the overwritten device then finds a cloud copy at its own serial that is not its
    // own, a fork, and merges it without an ancestor: both edits survive that too.
    bool ignore_if_match() {
        if (!two_synced()) return false;
        const bool honoured = race_two_saves(false);
        if (!two_in_step()) return false;
        const bool ignored = race_two_saves(true);
        note(std::string("expectation: both edits kept with honoured If-Match (") + (honoured ? "yes" : "no") +
             ") and with ignored If-Match (" + (ignored ? "yes" : "no") + ")");
        return honoured && ignored && !hung_;
    }

    // A minute passes before each save: an upload waiting out a conflict goes too.
    bool two_in_step() {
        for (int i = 0; i < 3; ++i) {
            for (std::size_t d : {0, 1}) {
                call(d, "sync");
                call(d, "later");
                call(d, "save");
            }
        }
        return !hung_;
    }

    // True when both devices' edits survive; none when the saves did not race as arranged
    // (dev0 must upload while dev1's upload waits between its tag check and its PATCH).
    std::optional<bool> race_two_saves_once(bool ignore) {
        written_.clear();
        excused_.clear();
        call(0, "edit " + std::to_string(next()) + " " + mark() + " add");
        call(1, "edit " + std::to_string(next()) + " " + mark() + " add");
        const std::vector<Written> both = written_;
        testing::FakeKnob slow;
        slow.delay_ms = 850;
        slow.ignore_if_match = ignore;
        fake_->set_knob(testing::FakeRoute::Upload, slow);
        note(std::string("race: dev1's upload held back") + (ignore ? ", If-Match ignored" : ""));
        devices_[1]->send("save");
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const Reply own = call(0, "save");
        const Reply held = devices_[1]->receive();
        book(1, "save", held);
        fake_->clear_knobs();
        const bool raced =
            own.toast.empty() &&
            (ignore ? held.toast.empty() : held.toast == jobs::kReconcilingToast || held.toast == sync::kMergedToast);
        two_in_step();
        if (!raced) {
            note("the saves did not race as arranged; again");
            return std::nullopt;
        }
        Content c = content_of(call(0, "dump"));
        return std::all_of(both.begin(), both.end(), [&](const Written& w) { return excused(w) || present(c, w); });
    }

    bool race_two_saves(bool ignore) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (auto kept = race_two_saves_once(ignore)) return *kept;
        }
        hung_ = true;
        return false;
    }

    // --- the cloud's own faults, one at a time ----------------------------------------------
    // Each ends as every random run does: the faults stop, the devices sync until they agree, and
    // no edit of any device may be missing from what they agree on.

    std::string add_edit() { return "edit " + std::to_string(next()) + " " + mark() + " add"; }

    // A new entry on the device, then the frame's save.
    void add_and_save(std::size_t d) {
        call(d, add_edit());
        call(d, "save");
    }

    // A device that missed the last revisions writes over a cloud copy rolled back to what it saw:
    // as many edits as revisions were lost, so its upload carries the serial the other device
    // synced last, yet is no descendant of it.
    bool rolled_back_copy() {
        if (!two_synced()) return false;
        const int lost_revisions = 1 + static_cast<int>(o_.seed % 2);
        for (int i = 0; i < lost_revisions; ++i) add_and_save(1);
        if (!roll_back(lost_revisions)) {
            note("the cloud copy has too few revisions to roll back");
            return false;
        }
        for (int i = 0; i < lost_revisions; ++i) call(0, add_edit());
        call(0, "save");  // refused: the pass keeps dev0's vault over the rolled-back copy
        answer_dialog(0);
        call(0, "later");
        call(0, "save");  // lands over the rolled-back copy
        call(1, "sync");
        answer_dialog(1);
        note("expectation: dev1 " + std::string(last_[1].toast == sync::kMergedToast ? "merged" : "did not merge") +
             " the copy written over the rolled-back one");
        return quiesce_and_check();
    }

    // An upload answered 404 once for a file that is still there: no second file may appear.
    bool upload_404() {
        if (!two_synced()) return false;
        answer_upload_404();
        add_and_save(0);
        add_and_save(1);
        call(0, "sync");
        call(1, "sync");
        return quiesce_and_check();
    }

    // A second file of the vault appears and becomes the newest: one device syncs with it, the
    // other goes on writing the first; both must end up in one file.
    bool second_vault_file() {
        if (!two_synced()) return false;
        if (!serve_second_file()) return false;
        call(0, "sync");
        add_and_save(0);
        add_and_save(1);
        call(1, "sync");
        call(0, "sync");
        return quiesce_and_check();
    }

    // The grant is revoked during a pass: the device must say that the sign-in is no longer valid
    // (not that Google is unreachable) and sign in again on the next Reconnect.
    bool revoked_grant() {
        if (!two_synced()) return false;
        testing::FakeKnob k;
        k.revoke_grant = true;
        fake_->set_knob(testing::FakeRoute::Metadata, k);
        ++faults_["grant revoked"];
        add_and_save(1);  // the upload's tag check meets the revoked grant
        const bool told = last_[1].toast == sync::kSignInExpiredToast && !last_[1].client;
        note(std::string("expectation: the revoked sign-in is reported as such (") + (told ? "yes" : "no") + ")");
        add_and_save(1);
        call(1, "sync");  // Reconnect
        const bool back = last_[1].client;
        note(std::string("expectation: Reconnect signs in again (") + (back ? "yes" : "no") + ")");
        return quiesce_and_check() && told && back;
    }

    // Every upload refused for a while: saves wait out the back-off on the device, and once the
    // server accepts uploads again nothing is missing.
    bool conflict_storm() {
        if (!two_synced()) return false;
        refuse_uploads(8);
        const std::size_t before = fake_->requests(testing::FakeRoute::Upload).size();
        for (int i = 0; i < 4; ++i) {
            call(i % 2, add_edit());
            call(i % 2, "save");
            call(i % 2, "save");  // held back: saved on the device only
        }
        const std::size_t during = fake_->requests(testing::FakeRoute::Upload).size() - before;
        note("expectation: 8 saves during the storm sent " + std::to_string(during) + " uploads");
        return quiesce_and_check() && during <= 4;
    }

    // A device disconnects, edits, and connects again without a base snapshot, while the other
    // device edits the cloud copy.
    bool disconnect_connect() {
        if (!two_synced()) return false;
        call(0, "disconnect");
        ++faults_["disconnect"];
        call(0, add_edit());
        call(0, "edit " + std::to_string(next()) + " " + mark());
        call(0, "save");
        call(1, add_edit());
        call(1, "edit " + std::to_string(next()) + " " + mark());
        call(1, "save");
        call(0, "sync");  // Connect: a new sign-in, then the first pass
        note(std::string("expectation: the reconnecting device ") +
             (last_[0].toast == sync::kMergedToast ? "merged" : "did not merge"));
        return quiesce_and_check();
    }

    // --- the conflict storm benchmark ----------------------------------------------------------

  public:
    // Every upload answered 412 for `seconds` while a device's user adds an entry each second and
    // its frame loop saves as the shell does: the requests per second the storm draws from Google.
    int run_storm_bench(int seconds, double target) {
        o_.fault_rate = 0;
        o_.devices = 2;
        return with_devices([&] {
            if (!two_synced()) return false;
            testing::FakeKnob k;
            k.count = -1;
            k.status = 412;
            k.body = "{\"error\":{\"code\":412,\"message\":\"Precondition Failed\"}}";
            fake_->set_knob(testing::FakeRoute::Upload, k);
            const std::size_t before = fake_->requests().size();
            const auto start = std::chrono::steady_clock::now();
            call(0, "frames " + std::to_string(seconds * 1000) + " 1000 " + std::to_string(next()) + " " + mark());
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto all = fake_->requests();
            std::map<std::string, int> routes;
            for (std::size_t i = before; i < all.size(); ++i) ++routes[all[i].route];
            fake_->clear_knobs();
            std::size_t total = all.size() - before;
            const double rate = static_cast<double>(total) / elapsed;
            std::printf("conflict storm: every upload answered 412 for %.1f s, an edit each second\n", elapsed);
            std::printf("  %zu requests (", total);
            bool first = true;
            for (const auto& [route, count] : routes) {
                std::printf("%s%s %d", first ? "" : ", ", route.c_str(), count);
                first = false;
            }
            std::printf(")\n  %.2f requests per second (target: at most %.2f)\n", rate, target);
            const bool settled = quiesce_and_check();
            std::printf("  afterwards: %s\n", settled ? "every edit on every device, 0 lost" : "CHECK FAILED");
            return settled && rate <= target;
        });
    }

  private:
    template <typename Body>
    int with_devices(Body body) {
        char tmpl[] = "/tmp/tarnwick_sync_sim_XXXXXX";
        const char* root = mkdtemp(tmpl);
        if (root == nullptr) return 2;
        root_ = root;
        fake_ = std::make_unique<testing::FakeGoogle>();
        if (!fake_->start()) return 2;
        for (int i = 0; i < o_.devices; ++i) {
            devices_.push_back(
                std::make_unique<DeviceProcess>(self_, root_ / ("device" + std::to_string(i)), fake_->urls_json()));
        }
        const bool ok = body();
        devices_.clear();
        fake_->stop();
        std::error_code ec;
        fs::remove_all(root_, ec);
        if (!ok) {
            for (const auto& e : log_) std::cerr << "  " << e << "\n";
            return 1;
        }
        return 0;
    }

    // --- the benchmark's request counts ------------------------------------------------------

    void bench_count(const std::string& line, std::size_t before, const Reply&) {
        const auto all = fake_->requests();
        std::map<std::string, int> routes;
        for (std::size_t i = before; i < all.size(); ++i) {
            if (all[i].route == "auth") continue;
            ++routes[all[i].route];
        }
        if (routes.empty()) return;
        std::string kind;
        if (line == "save") kind = routes.count("upload") || routes.count("create") ? "upload" : "";
        if (line == "sync") kind = routes.count("download") ? "pass with download" : "pass, cloud unchanged";
        if (kind.empty()) return;
        int total = 0;
        for (const auto& [route, count] : routes) {
            if (route != "token") total += count;
        }
        std::string key = kind + ": " + std::to_string(total) + " requests";
        if (routes.count("token")) key += " + " + std::to_string(routes["token"]) + " token";
        key += " [";
        for (const auto& [route, count] : routes) {
            if (route != "token") key += (key.back() == '[' ? "" : ", ") + route + " " + std::to_string(count);
        }
        key += "]";
        ++bench_[kind][key];
        if (total > (kind == "upload" ? 3 : kind == "pass with download" ? 5 : 2)) {
            std::string seq = "over the limit: " + line + ":";
            for (std::size_t i = before; i < all.size(); ++i) {
                seq += " " + all[i].route + "(" + std::to_string(all[i].status) + ")";
            }
            note(seq);
        }
    }

  public:
    int report_bench() {
        int worst = 0;
        for (const auto& [kind, keys] : bench_) {
            for (const auto& [key, count] : keys) std::cout << "  " << key << ": " << count << " times\n";
        }
        for (const auto& r : fake_->requests()) (void)r;
        return worst;
    }

    bool bench_limits_hold() {
        bool ok = true;
        for (const auto& [kind, keys] : bench_) {
            for (const auto& [key, count] : keys) {
                (void)count;
                const int n = std::stoi(key.substr(key.find(": ") + 2));
                const int limit = kind == "upload" ? 3 : kind == "pass with download" ? 5 : 2;
                if (n > limit) {
                    std::cout << "  over the limit of " << limit << ": " << key << "\n";
                    ok = false;
                }
            }
        }
        return ok;
    }

    int run_bench() {
        o_.fault_rate = 0;
        const int rc = run_keep_fake();
        std::cout << "requests per operation (fault-free, seed " << o_.seed << "):\n";
        report_bench();
        const bool ok = bench_limits_hold();
        for (std::size_t i = 0; i < log_.size(); ++i) {
            if (log_[i].rfind("over the limit", 0) == 0) {
                for (std::size_t j = i > 3 ? i - 3 : 0; j <= i; ++j) std::cout << "    " << log_[j] << "\n";
            }
        }
        fake_->stop();
        return rc != 0 ? rc : ok ? 0 : 1;
    }

  private:
    int run_keep_fake() {
        char tmpl[] = "/tmp/tarnwick_sync_sim_XXXXXX";
        const char* root = mkdtemp(tmpl);
        if (root == nullptr) return 2;
        root_ = root;
        testing::FakeGoogleOptions fo;
        // Access tokens that go stale within seconds, so that the count shows the refreshes too.
        fo.expires_in = 63;
        fake_ = std::make_unique<testing::FakeGoogle>(fo);
        if (!fake_->start()) return 2;
        for (int i = 0; i < o_.devices; ++i) {
            devices_.push_back(
                std::make_unique<DeviceProcess>(self_, root_ / ("device" + std::to_string(i)), fake_->urls_json()));
        }
        const bool ok = random_run();
        devices_.clear();
        std::error_code ec;
        fs::remove_all(root_, ec);
        if (!ok) {
            for (const auto& e : log_) std::cerr << "  " << e << "\n";
            return 1;
        }
        return 0;
    }
};

int device_main() {
    // The same loopback settings as the fake's own tests; a stalled answer fails within a second.
    drive::apply_google_override_from_environment();
    drive::testing::set_request_timeout_cap(std::chrono::milliseconds(1000));
    signal(SIGPIPE, SIG_IGN);
    Device device;
    device.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--device") return device_main();
    signal(SIGPIPE, SIG_IGN);
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--seed")
            o.seed = std::stoull(value());
        else if (a == "--devices")
            o.devices = std::max(2, std::stoi(value()));
        else if (a == "--events")
            o.events = std::stoi(value());
        else if (a == "--fault-rate")
            o.fault_rate = std::stod(value());
        else if (a == "--cloud-share")
            o.cloud_share = std::stod(value());
        else if (a == "--scenario")
            o.scenario = value();
        else if (a == "--bench")
            o.bench = true;
        else if (a == "--storm")
            o.storm_seconds = std::stoi(value());
        else if (a == "--storm-target")
            o.storm_target = std::stod(value());
        else if (a == "--log")
            o.log = true;
        else if (a == "--trace")
            o.trace = value();
        else if (a == "--only-cloud-fault")
            o.only_cloud_fault = value();
        else {
            std::fprintf(stderr,
                         "usage: sync_sim [--seed N] [--devices N] [--events N] [--fault-rate P] "
                         "[--cloud-share P] [--scenario random|change-during-download|ignore-if-match|"
                         "rolled-back-copy|upload-404|second-vault-file|revoked-grant|conflict-storm|"
                         "disconnect-connect] [--only-cloud-fault rollback|404|second-file|revoke|storm|disconnect] "
                         "[--bench] [--storm SECONDS [--storm-target REQUESTS_PER_S]] [--log] [--trace VALUE]\n");
            return 2;
        }
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    self[n] = '\0';
    Simulation sim(o, self);
    if (o.bench) return sim.run_bench();
    if (o.storm_seconds > 0) return sim.run_storm_bench(o.storm_seconds, o.storm_target);
    return sim.run();
}
