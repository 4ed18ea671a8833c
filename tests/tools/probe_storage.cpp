// probe's commands over the files of the data directory: unlock, create, save, the local sync
// state, the passphrase change and format upgrade (with their injected faults), the sync decision
// and the staging of remote copies.
#include <filesystem>
#include <optional>
#include <string>

#include "core/audit_log.h"
#include "core/paths.h"
#include "drive/token_cache.h"
#include "fsutil.h"
#include "probe_common.h"
#include "storage/attempts.h"
#include "storage/base_snapshot.h"
#include "storage/create.h"
#include "storage/local_state.h"
#include "storage/open.h"
#include "storage/passphrase_change.h"
#include "storage/pre_upgrade_key.h"
#include "storage/remote_copies.h"
#include "storage/save.h"
#include "storage/seal.h"
#include "storage/sync_decision.h"
#include "storage/upgrade.h"
#include "storage/vault_payload.h"
#include "vault.h"

namespace tarnwick::probe {
namespace {

// ---- Unlock ----------------------------------------------------------------------------------

void list_entries(const vault::Folder& folder, const std::string& path, const hardening::LockedKey& entry_key,
                  nlohmann::ordered_json& out) {
    const std::string here =
        path.empty() ? std::string(folder.name.view()) : path + "/" + std::string(folder.name.view());
    for (const vault::PasswordEntry& e : folder.entries) {
        const std::optional<SecretString> password = e.decrypt_password(entry_key);
        out.push_back({{"folder", here},
                       {"id", e.id},
                       {"title", std::string(e.title.view())},
                       {"username", std::string(e.username.view())},
                       {"password", password ? nlohmann::ordered_json(std::string(password->view())) : nullptr},
                       {"url", e.url ? nlohmann::ordered_json(std::string(e.url->view())) : nullptr},
                       {"notes", e.notes ? nlohmann::ordered_json(std::string(e.notes->view())) : nullptr},
                       {"last_modified", e.last_modified}});
    }
    for (const vault::Folder& sub : folder.subfolders) list_entries(sub, here, entry_key, out);
}

// The unlocked vault's entries with their folder path and opened password, in tree order.
nlohmann::ordered_json entry_list(const vault::Vault& v, const hardening::LockedKey& master) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    list_entries(v.root, "", *v.entry_key(master), out);
    return out;
}

// unlock [--file PATH] [--entries]; stdin: one passphrase per line (a final line feed ends the last
// one). Every line is one try in this one process, reading the vault file afresh (default:
// local_vault.enc in the data directory), so the failed-attempt counter, a lockout or a wipe carry
// over to the next try. Prints one JSON line per try: the unlocked vault's particulars (with
// --entries also every entry, its password opened), or the error's user text.
int cmd_unlock(const Args& a) {
    std::vector<SecretBytes> passphrases = read_stdin_lines();
    if (passphrases.size() > 1 && passphrases.back().empty()) passphrases.pop_back();
    const std::optional<std::string> file_option = a.get("file");
    const std::filesystem::path file = file_option ? std::filesystem::path(*file_option) : core::local_vault_path();
    for (const SecretBytes& passphrase : passphrases) {
        nlohmann::ordered_json out;
        auto bytes = storage::read_vault_file(file);
        if (!bytes.has_value()) {
            out["ok"] = false;
            out["error"] = storage::StorageError::from(bytes.error()).fmt();
        } else if (auto r = storage::unlock_vault(passphrase.span(), bytes->span()); !r.has_value()) {
            out["ok"] = false;
            out["error"] = r.error().fmt();
        } else {
            out["ok"] = true;
            out["vault_id"] = std::string(r->vault.vault_id.view());
            out["version"] = r->vault.version;
            out["serial_number"] = r->vault.serial_number;
            out["updated_at"] = r->vault.updated_at;
            out["entries"] = r->vault.root.all_entries().size();
            out["salt"] = r->salt;
            out["kdf"] = kdf_json(r->kdf);
            out["etag"] = r->etag ? nlohmann::ordered_json(*r->etag) : nlohmann::ordered_json(nullptr);
            if (a.has_flag("entries")) out["entry_list"] = entry_list(r->vault, *r->master_key);
        }
        out["failed_decryptions"] = storage::failed_decryptions();
        print(out);
    }
    return 0;
}

// ---- Create, save and local sync state -------------------------------------------------------

// create [--without-strength]; stdin: the passphrase (one trailing line feed is dropped). Creates
// local_vault.enc in the data directory and prints the new vault's particulars and its master key.
int cmd_create(const Args& a) {
    SecretBytes pass = read_stdin();
    if (!pass.empty() && pass[pass.size() - 1] == '\n') pass.resize(pass.size() - 1);
    auto created = a.has_flag("without-strength") ? storage::create_vault_with_passphrase(pass.span())
                                                  : storage::create_vault(pass.span());
    if (!created.has_value()) die_storage(created.error());
    print({{"vault_id", std::string(created->vault.vault_id.view())},
           {"version", created->vault.version},
           {"serial_number", created->vault.serial_number},
           {"salt", created->salt},
           {"path", core::local_vault_path().string()},
           {"master_key", to_hex(created->master_key->bytes())}});
    return 0;
}

// save; stdin: master key hex, then the vault JSON on one line. Saves it as local_vault.enc.
int cmd_save(const Args&) {
    auto lines = read_stdin_lines();
    if (lines.size() < 2) die("expected the master key and the vault on standard input");
    const hardening::SharedKey master = hardening::locked_key_from_bytes(key_from_hex(lines[0].view()));
    auto v = storage::parse_vault(lines[1].span());
    if (!v.has_value()) die_json(v.error());
    if (auto saved = storage::save_vault_envelope(*v, *master); !saved.has_value()) die_storage(saved.error());
    print({{"path", core::local_vault_path().string()}, {"serial_number", v->serial_number}});
    return 0;
}

// state [--record-synced ETAG]; stdin: master key hex (and, with --record-synced, the vault JSON
// on the next line, recorded as synced first). Prints the local sync state as read back (null when
// there is none) and the base snapshot file's digest (null when there is no file).
int cmd_state(const Args& a) {
    auto lines = read_stdin_lines();
    if (lines.empty()) die("expected the master key on standard input");
    const hardening::SharedKey master = hardening::locked_key_from_bytes(key_from_hex(lines[0].view()));
    if (const auto etag = a.get("record-synced")) {
        if (lines.size() < 2) die("expected the vault after the master key");
        auto v = storage::parse_vault(lines[1].span());
        if (!v.has_value()) die_json(v.error());
        if (auto r = storage::record_synced_revision(*v, *master, *etag); !r.has_value()) die_storage(r.error());
    }
    nlohmann::ordered_json out;
    out["path"] = core::local_state_path().string();
    out["state"] = nullptr;
    if (const auto state = storage::read_local_state(*master)) {
        auto text = state->to_json();
        if (!text.has_value()) die_json(text.error());
        out["state"] = nlohmann::ordered_json::parse(text->view());
    }
    out["base_snapshot_sha256"] = nullptr;
    if (auto snapshot = storage::read_vault_file(storage::base_snapshot_path()); snapshot.has_value())
        out["base_snapshot_sha256"] = storage::sha256_hex(snapshot->span());
    print(out);
    return 0;
}

// ---- Passphrase change, format upgrade and sync decisions ------------------------------------

// The vault in the data directory unlocked as the unlock screen does it (session parameters set).
storage::UnlockedVault unlock_local(const SecretBytes& passphrase) {
    auto bytes = storage::read_vault_file(core::local_vault_path());
    if (!bytes.has_value()) die_storage(storage::StorageError::from(bytes.error()));
    auto unlocked = storage::unlock_vault(passphrase.span(), bytes->span());
    if (!unlocked.has_value()) die_storage(unlocked.error());
    return std::move(unlocked).value();
}

// --fail-write: the write of the new local_vault.enc fails; --fail-after-write: the file read back
// after it is damaged. Either makes the re-key roll back. --fail-token-cache-write: only the
// re-sealed tokencache.enc cannot be written; the change itself goes through.
void inject_rekey_fault(const Args& a) {
    if (a.has_flag("fail-token-cache-write")) {
        drive::testing::set_before_rekey_write([] { fsutil::testing::set_fault(fsutil::testing::Step::Rename, EIO); });
    }
    if (a.has_flag("fail-write")) {
        storage::testing::set_rekey_hook([](storage::testing::RekeyStage stage) {
            if (stage == storage::testing::RekeyStage::BeforeSave)
                fsutil::testing::set_fault(fsutil::testing::Step::Rename, EIO);
        });
    } else if (a.has_flag("fail-after-write")) {
        storage::testing::set_rekey_hook([](storage::testing::RekeyStage stage) {
            static constexpr std::string_view kDamaged = "damaged";
            if (stage == storage::testing::RekeyStage::AfterSave)
                (void)fsutil::write_atomic(core::local_vault_path(),
                                           {reinterpret_cast<const unsigned char*>(kDamaged.data()), kDamaged.size()});
        });
    }
}

std::vector<SecretBytes> passphrase_lines() {
    std::vector<SecretBytes> lines = read_stdin_lines();
    if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
    return lines;
}

// change-passphrase [--fail-write | --fail-after-write | --fail-token-cache-write]; stdin, one per line: the passphrase
// that unlocks local_vault.enc, the current passphrase as typed into the dialog (optional: the first line stands in for
// it), and the new passphrase.
int cmd_change_passphrase(const Args& a) {
    const std::vector<SecretBytes> lines = passphrase_lines();
    if (lines.size() != 2 && lines.size() != 3) die("expected two or three passphrases on standard input");
    storage::UnlockedVault session = unlock_local(lines[0]);
    inject_rekey_fault(a);
    auto r = storage::change_master_passphrase(lines[lines.size() - 2].span(), lines.back().span(), session.vault,
                                               session.master_key);
    if (!r.has_value()) die_storage(r.error());
    print({{"salt", r->salt},
           {"removed", r->removed},
           {"failed", r->failed},
           {"version", session.vault.version},
           {"serial_number", session.vault.serial_number},
           {"master_key", to_hex(session.master_key->bytes())}});
    return 0;
}

// upgrade [--fail-write | --fail-after-write]; stdin: the passphrase. Unlocks local_vault.enc and
// runs the format upgrade as the unlock screen does right after.
int cmd_upgrade(const Args& a) {
    const std::vector<SecretBytes> lines = passphrase_lines();
    if (lines.size() != 1) die("expected the passphrase on standard input");
    storage::UnlockedVault session = unlock_local(lines[0]);
    inject_rekey_fault(a);
    auto r = storage::upgrade_vault_format(lines[0].span(), session.vault, session.master_key);
    if (!r.has_value()) die_storage(r.error());
    const std::optional<storage::KdfParams> kdf = storage::session_kdf_params();
    print({{"upgraded", *r},
           {"version", session.vault.version},
           {"serial_number", session.vault.serial_number},
           {"salt", std::string(session.vault.salt.view())},
           {"format_version", storage::local_format_version().value_or(0)},
           {"kdf", kdf ? kdf_json(*kdf) : nlohmann::ordered_json(nullptr)},
           {"pre_upgrade_key", storage::has_pre_upgrade_key()},
           {"master_key", to_hex(session.master_key->bytes())}});
    return 0;
}

SecretBytes read_whole_file(const std::string& path) {
    auto bytes = storage::read_vault_file(path);
    if (!bytes.has_value()) die(path + ": " + fsutil::to_string(bytes.error()));
    return std::move(bytes).value();
}

std::optional<vault::Vault> vault_fixture(const Args& a, const std::string& name) {
    const auto path = a.get(name);
    if (!path) return std::nullopt;
    auto v = storage::parse_vault(read_whole_file(*path).span());
    if (!v.has_value()) die("--" + name + ": " + v.error().message);
    return std::move(v).value();
}

// decide [--local FILE] [--remote FILE] [--state FILE] [--pre-upgrade-key]: the sync decision over
// vault JSON files and a local sync state JSON file (each absent when not given), optionally with a
// pre-upgrade key retained.
int cmd_decide(const Args& a) {
    const std::optional<vault::Vault> local = vault_fixture(a, "local");
    const std::optional<vault::Vault> remote = vault_fixture(a, "remote");
    std::optional<storage::LocalVaultState> state;
    if (const auto path = a.get("state")) {
        auto s = storage::parse_local_state(read_whole_file(*path).span());
        if (!s.has_value()) die("--state: " + s.error().message);
        state = std::move(s).value();
    }
    if (a.has_flag("pre-upgrade-key")) {
        hardening::KeyBytes raw{};
        storage::set_pre_upgrade_key(storage::KdfParams::legacy(), hardening::locked_key_from_bytes(raw));
    }
    const storage::SyncDecision d =
        storage::compare_local_remote(local ? &*local : nullptr, remote ? &*remote : nullptr, state);
    print({{"decision", static_cast<int>(d)}, {"name", std::string(storage::sync_decision_name(d))}});
    return 0;
}

// stage --kind rekeyed|rollback --remote FILE [--etag E] [--reencrypt]; stdin: the master key hex
// (required for rollback, optional for rekeyed). Stages the remote envelope as
// local_vault.enc.pending_remote and reports what was written.
int cmd_stage(const Args& a) {
    const std::string kind = require(a, "kind");
    const SecretBytes remote = read_whole_file(require(a, "remote"));
    const std::string etag = a.get("etag").value_or("");
    const std::vector<SecretBytes> lines = read_stdin_lines();
    hardening::SharedKey master;
    if (!lines.empty() && !lines[0].empty()) master = hardening::locked_key_from_bytes(key_from_hex(lines[0].view()));

    if (kind == "rekeyed") {
        if (auto r = storage::stage_rekeyed_remote(remote.span(), etag); !r.has_value()) die_storage(r.error());
    } else if (kind == "rollback") {
        if (!master) die("expected the master key on standard input");
        auto opened = storage::open_vault_envelope(remote.span(), *master);
        if (!opened.has_value()) die_storage(opened.error());
        auto r = storage::stage_rollback_remote(remote.span(), opened->vault, etag, a.has_flag("reencrypt"), *master);
        if (!r.has_value()) die_storage(r.error());
    } else {
        die("--kind is rekeyed or rollback");
    }

    const SecretBytes staged = read_whole_file(core::pending_remote_path().string());
    nlohmann::ordered_json out;
    out["path"] = core::pending_remote_path().string();
    auto env = storage::parse_envelope(staged.span());
    out["format_version"] = env.has_value() && env->format_version ? nlohmann::ordered_json(*env->format_version)
                                                                   : nlohmann::ordered_json(nullptr);
    out["etag"] = env.has_value() && env->etag ? nlohmann::ordered_json(*env->etag) : nlohmann::ordered_json(nullptr);
    out["opens_with_key"] = nullptr;
    if (master) out["opens_with_key"] = storage::open_vault_envelope(staged.span(), *master).has_value();
    print(out);
    return 0;
}

}  // namespace

std::span<const Command> storage_commands() {
    static constexpr Command kCommands[] = {
        {"unlock", with_options<cmd_unlock>},
        {"create", with_options<cmd_create>},
        {"save", with_options<cmd_save>},
        {"state", with_options<cmd_state>},
        {"change-passphrase", with_options<cmd_change_passphrase>},
        {"upgrade", with_options<cmd_upgrade>},
        {"decide", with_options<cmd_decide>},
        {"stage", with_options<cmd_stage>},
    };
    return kCommands;
}

}  // namespace tarnwick::probe
