// probe: a command-line driver over the core library, for scripts and cross-check tests.
// Secrets (passphrases, keys, plaintexts) come on standard input, never as arguments. Each
// result is one JSON object on one line; an error prints its user-visible text on standard
// error and exits 1. Built with the tests, never installed.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "probe_drive.h"
#include "crypto_error.h"
#include "hardening.h"
#include "hex.h"
#include "json.h"
#include "secret.h"
#include "storage/envelope.h"
#include "storage/kdf.h"
#include "storage/seal.h"
#include "storage/vault_payload.h"
#include "vault.h"
#include "merge.h"
#include "generator.h"
#include "entropy.h"
#include "core/audit_log.h"
#include "core/config.h"
#include "core/portable.h"
#include "drive/paths.h"
#include "core/attempts.h"
#include "storage/open.h"
#include "storage/base_snapshot.h"
#include "storage/create.h"
#include "storage/local_state.h"
#include "storage/save.h"
#include "fsutil.h"
#include "storage/passphrase_change.h"
#include "storage/pre_upgrade_key.h"
#include "storage/remote_copies.h"
#include "storage/sync_decision.h"
#include "storage/upgrade.h"
#include "import/password_safe.h"
#include "import/csv.h"
#include "random.h"
#include "drive/oauth.h"
#include "drive/settings.h"
#include "drive/token_cache.h"
#include "drive/token_codec.h"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace {

using namespace tarnwick;

struct Args {
    std::map<std::string, std::string> options;
    std::vector<std::string> flags;

    std::optional<std::string> get(const std::string& name) const {
        auto it = options.find(name);
        if (it == options.end()) return std::nullopt;
        return it->second;
    }
    bool has_flag(const std::string& name) const {
        return std::find(flags.begin(), flags.end(), name) != flags.end();
    }
};

[[noreturn]] void die(const std::string& text) {
    std::cerr << text << "\n";
    std::exit(1);
}

[[noreturn]] void usage() {
    die("usage: probe derive|subkey|aad|seal|open|envelope-parse|harden-report|paths|config|vault-new|tree|gen|"
        "strength|unlock|create|save|state|merge|change-passphrase|upgrade|decide|stage|authorize [--option value ...] | "
        "token-cache seal|decode|unlock|rekey|tag [--option value ...] | "
        "import-psafe3 FILE | import-csv FILE | drive OP ...");
}

Args parse_args(int argc, char** argv, int first) {
    Args a;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) usage();
        arg = arg.substr(2);
        if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0)
            a.options[arg] = argv[++i];
        else
            a.flags.push_back(arg);
    }
    return a;
}

std::string require(const Args& a, const std::string& name) {
    auto v = a.get(name);
    if (!v) die("missing --" + name);
    return *v;
}

std::uint32_t require_u32(const Args& a, const std::string& name) {
    const std::string s = require(a, name);
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno != 0 || v > 0xFFFFFFFFull || s[0] == '-') die("bad --" + name);
    return static_cast<std::uint32_t>(v);
}

// All of standard input, in a wiped buffer.
SecretBytes read_stdin() {
    SecretBytes buf(256);
    unsigned char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("cannot read standard input");
        }
        if (n == 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    secure_wipe(chunk, sizeof chunk);
    return buf;
}

// Standard input split at every line feed; an empty last line is kept, so "KEY\n" carries an
// empty second line (an empty plaintext).
std::vector<SecretBytes> read_stdin_lines() {
    SecretBytes all = read_stdin();
    std::vector<SecretBytes> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= all.size(); ++i) {
        if (i == all.size() || all[i] == '\n') {
            lines.emplace_back(all.data() + start, i - start);
            start = i + 1;
        }
    }
    return lines;
}

std::string to_hex(std::span<const unsigned char> b) { return hex::lower(b); }

SecretBytes from_hex(std::string_view s, const char* what) {
    auto nibble = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        die(std::string("bad hex in ") + what);
    };
    if (s.size() % 2) die(std::string("bad hex in ") + what);
    SecretBytes out(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2)
        out.push_back(static_cast<unsigned char>(nibble(s[i]) * 16 + nibble(s[i + 1])));
    return out;
}

hardening::KeyBytes key_from_hex(std::string_view s) {
    SecretBytes b = from_hex(s, "key");
    if (b.size() != hardening::kKeyBytes) die("a key is 32 bytes (64 hexadecimal digits)");
    hardening::KeyBytes k;
    std::memcpy(k.data(), b.data(), k.size());
    return k;
}

[[noreturn]] void die_crypto(const CryptoError& e) { die("Cryptographic error: " + debug_string(e)); }

void print(const nlohmann::ordered_json& j) { std::cout << j.dump() << "\n"; }

storage::KdfParams params_from(const Args& a) {
    return {a.get("algorithm").value_or("argon2id"), require_u32(a, "m-cost"), require_u32(a, "t-cost"),
            require_u32(a, "p-cost")};
}

// derive --salt S --m-cost M --t-cost T --p-cost P [--algorithm A] [--as-typed]; stdin: passphrase.
// Keys from the NFC form unless --as-typed.
int cmd_derive(const Args& a) {
    SecretBytes pass = read_stdin();
    if (!pass.empty() && pass[pass.size() - 1] == '\n') pass.resize(pass.size() - 1);
    const auto salt = storage::parse_salt_text(require(a, "salt"));
    if (!salt) die("Invalid salt string");
    const storage::KdfParams params = params_from(a);
    const SecretString nfc = storage::normalize_passphrase(pass.view());
    auto key = a.has_flag("as-typed") ? storage::derive_master_key(pass.span(), *salt, params)
                                      : storage::derive_master_key_normalized(pass.view(), *salt, params);
    if (!key.has_value()) die_crypto(key.error());
    print({{"key", to_hex((*key)->bytes())}, {"nfc_differs", nfc.view() != pass.view()}});
    return 0;
}

const std::map<std::string, std::string_view>& purposes() {
    static const std::map<std::string, std::string_view> m = {
        {"entry-password", storage::label::kEntryPassword}, {"vault-outer", storage::label::kVaultOuter},
        {"local-state", storage::label::kLocalState},       {"token-cache", storage::label::kTokenCache},
        {"base-snapshot", storage::label::kBaseSnapshot},   {"fingerprint", storage::label::kFingerprint},
    };
    return m;
}

// subkey --purpose NAME; stdin: master key hex.
int cmd_subkey(const Args& a) {
    const std::string purpose = require(a, "purpose");
    auto it = purposes().find(purpose);
    if (it == purposes().end()) die("unknown purpose " + purpose);
    auto lines = read_stdin_lines();
    if (lines.empty()) die("expected the master key on standard input");
    const auto master = key_from_hex(lines[0].view());
    const auto sub = storage::derive_subkey(master, it->second);
    print({{"purpose", purpose}, {"label", std::string(it->second)}, {"subkey", to_hex(sub->bytes())}});
    return 0;
}

// aad --label vault|token-cache --salt S --m-cost M --t-cost T --p-cost P [--algorithm A]
//     [--format-version N]: without a format version the raw layout, else through the selector.
int cmd_aad(const Args& a) {
    const std::string which = require(a, "label");
    if (which != "vault" && which != "token-cache") die("--label is vault or token-cache");
    const storage::KdfParams params = params_from(a);
    std::vector<unsigned char> aad;
    if (a.get("format-version")) {
        storage::EncryptedFileFormat env;
        env.salt = require(a, "salt");
        env.format_version = require_u32(a, "format-version");
        auto r = which == "vault" ? storage::vault_envelope_aad(env, params) : storage::token_cache_aad(env, params);
        if (!r.has_value()) die_crypto(r.error());
        aad = std::move(r).value();
    } else {
        aad = storage::build_envelope_aad(
            which == "vault" ? storage::label::kVaultEnvelopeAad : storage::label::kTokenCacheEnvelopeAad,
            require(a, "salt"), params);
    }
    print({{"aad", to_hex(aad)}, {"length", aad.size()}});
    return 0;
}

// seal [--aad HEX]; stdin: key hex, then plaintext hex.
int cmd_seal(const Args& a) {
    auto lines = read_stdin_lines();
    if (lines.size() < 2) die("expected the key and the plaintext on standard input");
    const auto key = key_from_hex(lines[0].view());
    const SecretBytes plain = from_hex(lines[1].view(), "plaintext");
    const SecretBytes aad = from_hex(a.get("aad").value_or(""), "aad");
    auto blob = storage::seal_blob(plain.span(), key, aad.span());
    if (!blob.has_value()) die_crypto(blob.error());
    print({{"blob", to_hex(*blob)}});
    return 0;
}

// open [--aad HEX]; stdin: key hex, then blob hex.
int cmd_open(const Args& a) {
    auto lines = read_stdin_lines();
    if (lines.size() < 2) die("expected the key and the blob on standard input");
    const auto key = key_from_hex(lines[0].view());
    const SecretBytes blob = from_hex(lines[1].view(), "blob");
    const SecretBytes aad = from_hex(a.get("aad").value_or(""), "aad");
    auto plain = storage::open_blob(blob.span(), key, aad.span());
    if (!plain.has_value()) die_crypto(plain.error());
    print({{"plaintext", to_hex(plain->span())}});
    return 0;
}

nlohmann::ordered_json kdf_json(const storage::KdfParams& p) {
    return {{"algorithm", p.algorithm}, {"m_cost", p.m_cost}, {"t_cost", p.t_cost}, {"p_cost", p.p_cost}};
}

// envelope-parse; stdin: the envelope file. Shows what the reader made of it and both written forms.
int cmd_envelope_parse(const Args&) {
    const SecretBytes input = read_stdin();
    auto env = storage::parse_envelope(input.span());
    if (!env.has_value()) die(env.error().message);
    nlohmann::ordered_json out;
    out["format_version"] = env->format_version ? nlohmann::ordered_json(*env->format_version) : nullptr;
    out["salt"] = env->salt;
    out["payload_b64_length"] = env->payload_b64.size();
    out["etag"] = env->etag ? nlohmann::ordered_json(*env->etag) : nullptr;
    out["kdf"] = env->kdf ? kdf_json(*env->kdf) : nullptr;
    out["hide_portable_warning"] = env->hide_portable_warning ? nlohmann::ordered_json(*env->hide_portable_warning) : nullptr;
    out["unsynced_changes"] = env->unsynced_changes ? nlohmann::ordered_json(*env->unsynced_changes) : nullptr;
    if (auto v = env->effective_format_version(); v.has_value())
        out["effective_format_version"] = *v;
    else
        out["effective_format_version_error"] = debug_string(v.error());
    if (auto k = env->effective_kdf(); k.has_value())
        out["effective_kdf"] = kdf_json(*k);
    else
        out["effective_kdf_error"] = debug_string(k.error());
    auto serialized = env->to_json();
    auto value_route = json::dump(env->to_value());
    if (!serialized.has_value()) die(serialized.error().message);
    if (!value_route.has_value()) die(value_route.error().message);
    out["serialized"] = std::string(serialized->view());
    out["value_route"] = std::string(value_route->view());
    print(out);
    return 0;
}

// harden-report: hardens the process as the program does at start, then reports the result and
// what a fresh key page got.
int cmd_harden_report(const Args&) {
    hardening::harden_process();
    const hardening::HardenReport r = hardening::harden_report();
    print({{"rlimit_core_soft", r.rlimit_core_soft},
           {"rlimit_core_hard", r.rlimit_core_hard},
           {"dumpable", r.dumpable},
           {"page_mapped", r.page_mapped},
           {"page_length", r.page_length},
           {"page_locked", r.page_locked},
           {"page_dump_excluded", r.page_dump_excluded},
           {"memlock_limit", r.memlock_limit}});
    return 0;
}

// ---- Data directory and settings -------------------------------------------------------------

nlohmann::ordered_json optional_path(const std::optional<std::filesystem::path>& p) {
    return p ? nlohmann::ordered_json(p->string()) : nlohmann::ordered_json(nullptr);
}

// paths: how the data directory, the settings file and every data file resolve in the current
// environment. Reads only; nothing is created.
int cmd_paths(const Args&) {
    const std::filesystem::path dir = drive::data_dir();
    const std::filesystem::path config = core::config_path();
    nlohmann::ordered_json files;
    for (std::string_view name :
         {drive::kLocalVaultFile, drive::kEtagFile, drive::kLocalStateFile, drive::kBaseSnapshotFile,
          drive::kPendingRemoteFile, drive::kPrechangeFile, drive::kPremigrateFile, drive::kTokenCacheFile,
          drive::kAuditLogFile})
        files[std::string(name)] = (dir / name).string();
    print({{"data_dir", dir.string()},
           {"config_dir", config.parent_path().string()},
           {"config_path", config.string()},
           {"portable", drive::is_portable_mode()},
           {"portable_mode_allowed", core::portable_mode_allowed()},
           {"data_dir_override", optional_path(drive::data_dir_override())},
           {"portable_data_dir", optional_path(drive::portable_data_dir())},
           {"portable_dir_beside_executable", optional_path(drive::portable_dir_beside_executable())},
           {"executable", optional_path(drive::running_executable_path())},
           {"local_vault_path", drive::local_vault_path().string()},
           {"token_cache_path", drive::token_cache_path().string()},
           {"local_state_path", drive::local_state_path().string()},
           {"pending_remote_path", drive::pending_remote_path().string()},
           {"audit_log_path", core::audit_log_path().string()},
           {"files", files}});
    return 0;
}

nlohmann::ordered_json config_json(const core::AppConfig& c) {
    return {{"inactivity_timeout_secs", c.inactivity_timeout_secs},
            {"clipboard_timeout_secs", c.clipboard_timeout_secs},
            {"hide_portable_warning", c.hide_portable_warning},
            {"prevent_screen_capture", c.prevent_screen_capture}};
}

// config: the settings as loaded. config --save; stdin: a JSON object with any of the four keys
// (missing ones take their defaults): saves them (clamped), then prints what loads back.
int cmd_config(const Args& a) {
    if (a.has_flag("save")) {
        const SecretBytes input = read_stdin();
        const auto j = nlohmann::json::parse(input.view(), nullptr, false);
        if (j.is_discarded() || !j.is_object()) die("expected a JSON object on standard input");
        core::AppConfig c;
        auto number = [&](const char* key, std::uint64_t& out) {
            if (!j.contains(key)) return;
            if (!j[key].is_number_unsigned()) die(std::string("bad ") + key);
            out = j[key].get<std::uint64_t>();
        };
        auto flag = [&](const char* key, bool& out) {
            if (!j.contains(key)) return;
            if (!j[key].is_boolean()) die(std::string("bad ") + key);
            out = j[key].get<bool>();
        };
        number("inactivity_timeout_secs", c.inactivity_timeout_secs);
        number("clipboard_timeout_secs", c.clipboard_timeout_secs);
        flag("hide_portable_warning", c.hide_portable_warning);
        flag("prevent_screen_capture", c.prevent_screen_capture);
        if (auto saved = core::save_config(c); !saved.has_value()) die(saved.error());
    }
    nlohmann::ordered_json out = config_json(core::load_config());
    out["path"] = core::config_path().string();
    print(out);
    return 0;
}

// ---- Vault model -----------------------------------------------------------------------------

[[noreturn]] void die_json(const json::Error& e) { die(e.message); }

void print_raw_line(const SecretBytes& text) { std::cout << text.view() << "\n"; }

// vault-new --salt S [--email E]: the JSON of a new vault.
int cmd_vault_new(const Args& a) {
    const std::optional<std::string> email = a.get("email");
    const vault::Vault v = vault::Vault::create(
        require(a, "salt"), email ? std::optional<std::string_view>(*email) : std::optional<std::string_view>());
    auto text = v.to_json();
    if (!text.has_value()) die_json(text.error());
    print_raw_line(*text);
    return 0;
}

// One operation of `tree`. String arguments of the form "$N" stand for the result of operation N
// (counted from 0), so that later operations can name the folders and entries earlier ones made.
struct TreeStep {
    const json::Value& op;
    const std::vector<std::optional<std::string>>& results;

    bool has(const char* key) const { return op.contains(key); }
    bool is_null(const char* key) const { return has(key) && op.at(key).is_null(); }
    std::string text(const char* key) const {
        if (!has(key) || !op.at(key).is_string()) die(std::string("operation needs a string `") + key + "`");
        const json::String& s = op.at(key).get_ref<const json::String&>();
        std::string value(s.data(), s.size());
        if (value.size() > 1 && value[0] == '$') {
            const std::size_t n = std::strtoul(value.c_str() + 1, nullptr, 10);
            if (n >= results.size() || !results[n]) die("no result to refer to: " + value);
            return *results[n];
        }
        return value;
    }
    std::optional<std::string> optional_text(const char* key) const {
        if (!has(key) || is_null(key)) return std::nullopt;
        return text(key);
    }
};

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

std::span<const unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// absent: leave; null: clear; text: set.
vault::FieldEdit edit_of(const TreeStep& step, const char* key, std::string& holder) {
    if (!step.has(key)) return vault::FieldEdit::leave();
    if (step.is_null(key)) return vault::FieldEdit::clear();
    holder = step.text(key);
    return vault::FieldEdit::set(holder);
}

template <class R>
void or_die(const R& r) {
    if (!r.has_value()) die(vault::user_text(r.error()));
}

std::optional<std::string> apply_tree_op(vault::Vault& v, const TreeStep& step, const hardening::LockedKey& master) {
    const std::string op = step.text("op");
    if (op == "add_folder") {
        auto id = v.add_folder(step.text("parent"), step.text("name"));
        or_die(id);
        return std::string(id->view());
    }
    if (op == "rename_folder") {
        or_die(v.rename_folder(step.text("id"), step.text("name")));
        return std::nullopt;
    }
    if (op == "delete_folder") {
        auto removed = v.delete_folder(step.text("id"));
        or_die(removed);
        return std::string(removed->id.view());
    }
    if (op == "move_folder") {
        or_die(v.move_folder(step.text("id"), step.text("parent")));
        return std::nullopt;
    }
    if (op == "add_entry") {
        const std::string password = step.text("password");
        auto id = v.add_entry(step.text("folder"), step.text("title"), step.text("username"), bytes_of(password),
                              view_of(step.optional_text("url")), view_of(step.optional_text("notes")), master);
        or_die(id);
        return *id;
    }
    if (op == "update_entry") {
        const std::optional<std::string> title = step.optional_text("title");
        const std::optional<std::string> username = step.optional_text("username");
        const std::optional<std::string> password = step.optional_text("password");
        std::string url, notes;
        const vault::FieldEdit url_edit = edit_of(step, "url", url);
        const vault::FieldEdit notes_edit = edit_of(step, "notes", notes);
        or_die(v.update_entry(step.text("id"), view_of(title), view_of(username),
                              password ? std::optional(bytes_of(*password)) : std::nullopt, url_edit, notes_edit,
                              master));
        return std::nullopt;
    }
    if (op == "move_entry") {
        or_die(v.move_entry(step.text("id"), step.text("folder")));
        return std::nullopt;
    }
    if (op == "delete_entry") {
        auto removed = v.delete_entry(step.text("id"));
        or_die(removed);
        return removed->id;
    }
    if (op == "touch") {
        v.touch();
        return std::nullopt;
    }
    // Reading steps: they change nothing.
    const vault::PasswordEntry* e = v.root.find_entry(step.text("id"));
    if (op == "password" || op == "fingerprint") {
        if (e == nullptr) die(vault::user_text(vault::VaultError::entry_not_found(step.text("id"))));
        const auto key = v.entry_key(master);
        if (op == "fingerprint") return e->fingerprint(master, *key);
        auto plain = e->decrypt_password(*key);
        return plain ? std::optional<std::string>(std::string(plain->view())) : std::nullopt;
    }
    die("unknown operation " + op);
}

// tree; stdin: master key hex, then the vault JSON, then a JSON array of operations, one line each.
// Prints {"results":[...],"effective_vault_id":...,"vault":{...}}; the first failing operation
// prints its error text instead.
int cmd_tree(const Args&) {
    auto lines = read_stdin_lines();
    if (lines.size() < 3) die("expected the master key, the vault and the operations on standard input");
    const auto raw_key = key_from_hex(lines[0].view());
    const hardening::SharedKey master = hardening::locked_key_from_bytes(raw_key);
    auto parsed = storage::parse_vault(lines[1].span());
    if (!parsed.has_value()) die_json(parsed.error());
    vault::Vault v = std::move(parsed).value();
    auto ops = json::parse(lines[2].span());
    if (!ops.has_value()) die_json(ops.error());
    if (!ops->is_array()) die("the operations are a JSON array");
    std::vector<std::optional<std::string>> results;
    for (const json::Value& op : ops->get_ref<const json::Value::array_t&>()) {
        if (!op.is_object()) die("each operation is a JSON object");
        results.push_back(apply_tree_op(v, TreeStep{op, results}, *master));
    }
    json::Writer w;
    w.begin_object();
    w.key("results");
    w.begin_array();
    for (const auto& r : results) {
        if (r)
            w.string(*r);
        else
            w.null();
    }
    w.end_array();
    w.key("effective_vault_id");
    w.string(v.effective_vault_id().view());
    w.key("vault");
    v.serialize(w);
    w.end_object();
    auto text = std::move(w).finish();
    if (!text.has_value()) die_json(text.error());
    print_raw_line(*text);
    return 0;
}

// merge --base P --local P --remote P; stdin: master key hex. The three files hold vault JSON.
// Prints {"vault":{...},"entries_added_from_remote":N,"entries_taken_from_remote":N,
// "entries_deleted":N,"conflict_copies":N}; a refused merge prints its error text.
int cmd_merge(const Args& a) {
    auto read_vault_json = [](const std::string& path) {
        auto bytes = storage::read_vault_file(path);
        if (!bytes.has_value()) die(storage::StorageError::from(bytes.error()).fmt());
        auto v = storage::parse_vault(bytes->span());
        if (!v.has_value()) die_json(v.error());
        return std::move(v).value();
    };
    const vault::Vault base = read_vault_json(require(a, "base"));
    const vault::Vault local = read_vault_json(require(a, "local"));
    const vault::Vault remote = read_vault_json(require(a, "remote"));
    auto lines = read_stdin_lines();
    const hardening::SharedKey master = hardening::locked_key_from_bytes(key_from_hex(lines[0].view()));
    auto merged = merge::merge_vaults(base, local, remote, *master);
    if (!merged.has_value()) die(merged.error().fmt());
    json::Writer w;
    w.begin_object();
    w.key("vault");
    merged->vault.serialize(w);
    w.key("entries_added_from_remote");
    w.number(merged->entries_added_from_remote);
    w.key("entries_taken_from_remote");
    w.number(merged->entries_taken_from_remote);
    w.key("entries_deleted");
    w.number(merged->entries_deleted);
    w.key("conflict_copies");
    w.number(merged->conflict_copies);
    w.end_object();
    auto text = std::move(w).finish();
    if (!text.has_value()) die_json(text.error());
    print_raw_line(*text);
    return 0;
}

// gen --length N [--upper] [--lower] [--digits] [--symbols]
int cmd_gen(const Args& a) {
    const SecretString p = generator::generate_password(require_u32(a, "length"), a.has_flag("upper"),
                                                        a.has_flag("lower"), a.has_flag("digits"),
                                                        a.has_flag("symbols"));
    print({{"password", std::string(p.view())}});
    return 0;
}

// strength; stdin: the passphrase (one trailing line feed is dropped).
int cmd_strength(const Args&) {
    SecretBytes pass = read_stdin();
    if (!pass.empty() && pass[pass.size() - 1] == '\n') pass.resize(pass.size() - 1);
    print({{"score", entropy::passphrase_strength(pass.view())}});
    return 0;
}

// ---- Unlock ----------------------------------------------------------------------------------

// unlock [--file PATH]; stdin: one passphrase per line (a final line feed ends the last one).
// Every line is one try in this one process, reading the vault file afresh (default: local_vault.enc
// in the data directory), so the failed-attempt counter, a lockout or a wipe carry over to the next
// try. Prints one JSON line per try: the unlocked vault's particulars, or the error's user text.
int cmd_unlock(const Args& a) {
    std::vector<SecretBytes> passphrases = read_stdin_lines();
    if (passphrases.size() > 1 && passphrases.back().empty()) passphrases.pop_back();
    const std::optional<std::string> file_option = a.get("file");
    const std::filesystem::path file = file_option ? std::filesystem::path(*file_option) : drive::local_vault_path();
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
            out["entries"] = r->vault.root.all_entries().size();
            out["salt"] = r->salt;
            out["kdf"] = kdf_json(r->kdf);
            out["etag"] = r->etag ? nlohmann::ordered_json(*r->etag) : nlohmann::ordered_json(nullptr);
        }
        out["failed_decryptions"] = core::failed_decryptions();
        print(out);
    }
    return 0;
}

// ---- Create, save and local sync state -------------------------------------------------------

[[noreturn]] void die_storage(const storage::StorageError& e) { die(e.fmt()); }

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
           {"path", drive::local_vault_path().string()},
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
    print({{"path", drive::local_vault_path().string()}, {"serial_number", v->serial_number}});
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
    out["path"] = drive::local_state_path().string();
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
    auto bytes = storage::read_vault_file(drive::local_vault_path());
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
                (void)fsutil::write_atomic(drive::local_vault_path(),
                                           {reinterpret_cast<const unsigned char*>(kDamaged.data()), kDamaged.size()});
        });
    }
}

std::vector<SecretBytes> passphrase_lines() {
    std::vector<SecretBytes> lines = read_stdin_lines();
    if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
    return lines;
}

// change-passphrase [--fail-write | --fail-after-write | --fail-token-cache-write]; stdin, one per line: the passphrase that
// unlocks local_vault.enc, the current passphrase as typed into the dialog (optional: the first
// line stands in for it), and the new passphrase.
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
    const std::optional<storage::KdfParams> kdf = core::session_kdf_params();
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

    const SecretBytes staged = read_whole_file(drive::pending_remote_path().string());
    nlohmann::ordered_json out;
    out["path"] = drive::pending_remote_path().string();
    auto env = storage::parse_envelope(staged.span());
    out["format_version"] = env.has_value() && env->format_version ? nlohmann::ordered_json(*env->format_version)
                                                                   : nlohmann::ordered_json(nullptr);
    out["etag"] = env.has_value() && env->etag ? nlohmann::ordered_json(*env->etag) : nlohmann::ordered_json(nullptr);
    out["opens_with_key"] = nullptr;
    if (master) out["opens_with_key"] = storage::open_vault_envelope(staged.span(), *master).has_value();
    print(out);
    return 0;
}

// --- Password Safe import ---------------------------------------------------------------------

void count_tree(const vault::Folder& f, std::size_t& folders, std::size_t& entries) {
    entries += f.entries.size();
    for (const auto& sub : f.subfolders) {
        ++folders;
        count_tree(sub, folders, entries);
    }
}

nlohmann::ordered_json psafe3_tree_json(const vault::Folder& f, const hardening::LockedKey& key) {
    nlohmann::ordered_json j;
    j["name"] = std::string(f.name.view());
    j["entries"] = nlohmann::ordered_json::array();
    for (const auto& e : f.entries) {
        nlohmann::ordered_json je;
        je["title"] = std::string(e.title.view());
        je["username"] = std::string(e.username.view());
        je["password"] = std::string(e.decrypt_password_or_empty(key).view());
        je["url"] = e.url ? nlohmann::ordered_json(std::string(e.url->view())) : nlohmann::ordered_json(nullptr);
        je["notes"] = e.notes ? nlohmann::ordered_json(std::string(e.notes->view())) : nlohmann::ordered_json(nullptr);
        j["entries"].push_back(std::move(je));
    }
    j["subfolders"] = nlohmann::ordered_json::array();
    for (const auto& sub : f.subfolders) j["subfolders"].push_back(psafe3_tree_json(sub, key));
    return j;
}

// A random entry key for one import: nothing of it outlives the probe.
hardening::SharedKey throwaway_key() {
    hardening::KeyBytes raw;
    random::fill(raw);
    hardening::SharedKey key = hardening::locked_key_from_bytes(raw);
    secure_wipe(raw.data(), raw.size());
    return key;
}

// import-psafe3 FILE; stdin: the database password (one trailing line feed dropped). Prints
// {"folders":N,"entries":N,"tree":{...}} with every password opened again under the throwaway
// entry key, or the import's error text.
int cmd_import_psafe3(int argc, char** argv) {
    if (argc != 3) die("usage: probe import-psafe3 FILE");
    SecretBytes pass = read_stdin();
    if (!pass.empty() && pass[pass.size() - 1] == '\n') pass.resize(pass.size() - 1);
    const hardening::SharedKey key = throwaway_key();
    auto root = import::import_password_safe(argv[2], pass.span(), *key);
    if (!root.has_value()) die(root.error());
    std::size_t folders = 0, entries = 0;
    count_tree(*root, folders, entries);
    nlohmann::ordered_json out;
    out["folders"] = folders;
    out["entries"] = entries;
    out["tree"] = psafe3_tree_json(*root, *key);
    print(out);
    return 0;
}

// ---- CSV import ------------------------------------------------------------------------------

// import-csv FILE: the imported folder as the vault stores it, sealed under a random entry key,
// its entry count, and every entry's password opened again under that key (in the order of
// Folder::all_entries); an import failure prints its text and exits 1.
int cmd_import_csv(int argc, char** argv) {
    if (argc != 3) die("usage: probe import-csv FILE");
    const hardening::SharedKey key = throwaway_key();
    auto folder = import::import_csv(argv[2], *key);
    if (!folder.has_value()) die(folder.error());
    json::Writer out;
    out.begin_object();
    out.key("folder");
    folder->serialize(out);
    out.key("entries");
    out.number(folder->entries.size());
    out.key("subfolders");
    out.number(folder->subfolders.size());
    out.key("passwords");
    out.begin_array();
    for (const vault::PasswordEntry* e : folder->all_entries()) out.string(e->decrypt_password_or_empty(*key).view());
    out.end_array();
    out.end_object();
    auto text = std::move(out).finish();
    if (!text.has_value()) die_json(text.error());
    print_raw_line(*text);
    return 0;
}

#include "probe_token_cache.inc"

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    const std::string cmd = argv[1];
    // Takes its file as a plain argument, so it comes before the option parser.
    if (cmd == "import-psafe3") return cmd_import_psafe3(argc, argv);
    if (cmd == "import-csv") return cmd_import_csv(argc, argv);
    if (cmd == "drive") return probe_drive(argc, argv);
    if (cmd == "token-cache") return cmd_token_cache(argc, argv);
    const Args args = parse_args(argc, argv, 2);
    if (cmd == "derive") return cmd_derive(args);
    if (cmd == "subkey") return cmd_subkey(args);
    if (cmd == "aad") return cmd_aad(args);
    if (cmd == "seal") return cmd_seal(args);
    if (cmd == "open") return cmd_open(args);
    if (cmd == "envelope-parse") return cmd_envelope_parse(args);
    if (cmd == "harden-report") return cmd_harden_report(args);
    if (cmd == "vault-new") return cmd_vault_new(args);
    if (cmd == "tree") return cmd_tree(args);
    if (cmd == "merge") return cmd_merge(args);
    if (cmd == "gen") return cmd_gen(args);
    if (cmd == "strength") return cmd_strength(args);
    if (cmd == "paths") return cmd_paths(args);
    if (cmd == "config") return cmd_config(args);
    if (cmd == "unlock") return cmd_unlock(args);
    if (cmd == "create") return cmd_create(args);
    if (cmd == "save") return cmd_save(args);
    if (cmd == "state") return cmd_state(args);
    if (cmd == "change-passphrase") return cmd_change_passphrase(args);
    if (cmd == "upgrade") return cmd_upgrade(args);
    if (cmd == "decide") return cmd_decide(args);
    if (cmd == "stage") return cmd_stage(args);
    if (cmd == "authorize") return cmd_authorize(args);
    usage();
}
