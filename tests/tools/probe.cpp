// probe: a command-line driver over the core library, for scripts and cross-check tests.
// Secrets (passphrases, keys, plaintexts) come on standard input, never as arguments. Each
// result is one JSON object on one line; an error prints its user-visible text on standard
// error and exits 1. Built with the tests, never installed.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto_error.h"
#include "hardening.h"
#include "json.h"
#include "secret.h"
#include "storage/envelope.h"
#include "storage/kdf.h"
#include "storage/seal.h"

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
    die("usage: probe derive|subkey|aad|seal|open|envelope-parse|harden-report [--option value ...]");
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

std::string to_hex(std::span<const unsigned char> b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (unsigned char c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    const std::string cmd = argv[1];
    const Args args = parse_args(argc, argv, 2);
    if (cmd == "derive") return cmd_derive(args);
    if (cmd == "subkey") return cmd_subkey(args);
    if (cmd == "aad") return cmd_aad(args);
    if (cmd == "seal") return cmd_seal(args);
    if (cmd == "open") return cmd_open(args);
    if (cmd == "envelope-parse") return cmd_envelope_parse(args);
    if (cmd == "harden-report") return cmd_harden_report(args);
    usage();
}
