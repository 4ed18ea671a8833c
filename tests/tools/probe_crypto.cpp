// probe's key derivation, sealing, envelope and memory-hardening commands: the primitives the
// cross-check tests compare against the reference implementation.
#include <map>
#include <string>

#include "hardening.h"
#include "probe_common.h"
#include "storage/envelope.h"
#include "storage/kdf.h"
#include "storage/save.h"
#include "storage/seal.h"
#include "storage/vault_payload.h"

namespace tarnwick::probe {
namespace {

// derive --salt S --m-cost M --t-cost T --p-cost P [--algorithm A] [--as-typed]; stdin: passphrase.
// Keys from the NFC form unless --as-typed.
int cmd_derive(const Args& a) {
    SecretBytes pass = read_stdin();
    // Exactly one trailing line feed is dropped, so "pw\n" gives the same key as "pw", while
    // "pw\n\n" keeps one line feed in the passphrase. The empty check comes first because size() -
    // 1 would wrap round on empty input.
    if (!pass.empty() && pass[pass.size() - 1] == '\n') pass.resize(pass.size() - 1);
    const auto salt = storage::parse_salt_text(require(a, "salt"));
    if (!salt) die("Invalid salt string");
    const storage::KdfParams params = params_from(a);
    // The normal form is worked out even with --as-typed, because nfc_differs compares it with the
    // typed bytes: an e followed by a combining acute accent (3 bytes) becomes one character (2
    // bytes) and reports true.
    const SecretString nfc = storage::normalize_passphrase(pass.view());
    auto key = a.has_flag("as-typed") ? storage::derive_master_key(pass.span(), *salt, params)
                                      : storage::derive_master_key_normalized(pass.view(), *salt, params);
    if (!key.has_value()) die_crypto(key.error());
    print({{"key", to_hex((*key)->bytes())}, {"nfc_differs", nfc.view() != pass.view()}});
    return 0;
}

// Maps the names accepted after --purpose to the key derivation labels. The map is built on the
// first call and never changes, so an iterator into it stays valid. A label without an entry here
// cannot be reached by the subkey command.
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
    // The line must hold exactly 64 hexadecimal digits; even a stray space or carriage return ends
    // the command.
    const auto master = key_from_hex(lines[0].view());
    const auto sub = storage::derive_subkey(master, it->second);
    print({{"purpose", purpose}, {"label", std::string(it->second)}, {"subkey", to_hex(sub->bytes())}});
    return 0;
}

// aad --label vault|token-cache --salt S --m-cost M --t-cost T --p-cost P [--algorithm A]
//     [--format-version N]: without a format version the raw layout, else through the selector.
int cmd_aad(const Args& a) {
    const std::string which = require(a, "label");
    // Checked up front, so the choices below can take any value other than "vault" to mean
    // token-cache.
    if (which != "vault" && which != "token-cache") die("--label is vault or token-cache");
    const storage::KdfParams params = params_from(a);
    std::vector<unsigned char> aad;
    // A bare --format-version with no value after it is parsed as a flag, so get() finds nothing
    // and the raw layout is built. With a value, the selector may refuse the envelope, and that
    // ends the command.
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
    // "KEY\n" splits into two lines, the second empty, and so seals an empty plaintext; "KEY"
    // without a line feed is one line and stops here. Lines after the second are ignored.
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
    // The blob field that seal prints can be passed here unchanged, as the second line.
    const SecretBytes blob = from_hex(lines[1].view(), "blob");
    const SecretBytes aad = from_hex(a.get("aad").value_or(""), "aad");
    auto plain = storage::open_blob(blob.span(), key, aad.span());
    if (!plain.has_value()) die_crypto(plain.error());
    print({{"plaintext", to_hex(plain->span())}});
    return 0;
}

// envelope-parse; stdin: the envelope file. Shows what the reader made of it and both written forms.
int cmd_envelope_parse(const Args&) {
    const SecretBytes input = read_stdin();
    auto env = storage::parse_envelope(input.span());
    if (!env.has_value()) die(env.error().message);
    nlohmann::ordered_json out;
    // An optional field the envelope lacks is written as null, so a script can tell a missing
    // value from a zero, false or empty one. The explicit JSON wrapper gives both branches of the
    // choice a common type.
    out["format_version"] = env->format_version ? nlohmann::ordered_json(*env->format_version) : nullptr;
    out["salt"] = env->salt;
    out["payload_b64_length"] = env->payload_b64.size();
    out["etag"] = env->etag ? nlohmann::ordered_json(*env->etag) : nullptr;
    out["kdf"] = env->kdf ? kdf_json(*env->kdf) : nullptr;
    out["hide_portable_warning"] =
        env->hide_portable_warning ? nlohmann::ordered_json(*env->hide_portable_warning) : nullptr;
    out["unsynced_changes"] = env->unsynced_changes ? nlohmann::ordered_json(*env->unsynced_changes) : nullptr;
    // The fields above show what the file says, the effective ones what the reader makes of it. A
    // failure here becomes an _error field instead of an exit, so the rest of the report is still
    // printed.
    if (auto v = env->effective_format_version(); v.has_value())
        out["effective_format_version"] = *v;
    else
        out["effective_format_version_error"] = debug_string(v.error());
    if (auto k = env->effective_kdf(); k.has_value())
        out["effective_kdf"] = kdf_json(*k);
    else
        out["effective_kdf_error"] = debug_string(k.error());
    // The same envelope is written by two routes, directly and through a JSON value, and both
    // texts are reported so that a test can compare them. If either fails the command ends with no
    // JSON output, because print comes last.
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
    // The values are reported, not judged: the exit code is 0 even when page_locked is false, so
    // the caller has to check the fields.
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

}  // namespace

std::span<const Command> crypto_commands() {
    // Static because the returned span points into the array, which must outlive this call.
    static constexpr Command kCommands[] = {
        {"derive", with_options<cmd_derive>},
        {"subkey", with_options<cmd_subkey>},
        {"aad", with_options<cmd_aad>},
        {"seal", with_options<cmd_seal>},
        {"open", with_options<cmd_open>},
        {"envelope-parse", with_options<cmd_envelope_parse>},
        {"harden-report", with_options<cmd_harden_report>},
    };
    return kCommands;
}

}  // namespace tarnwick::probe
