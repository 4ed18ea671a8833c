// The pieces every probe command shares: the option parser, standard input as wiped lines, hex,
// the fixed error exits and the one-line JSON output, and the command table each group of
// commands fills. Secrets come on standard input only; nothing here prints one unasked.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto_error.h"
#include "hardening.h"
#include "hex.h"
#include "json.h"
#include "secret.h"
#include "storage/errors.h"
#include "storage/kdf.h"

namespace tarnwick::probe {

struct Args {
    std::map<std::string, std::string> options;
    std::vector<std::string> flags;

    std::optional<std::string> get(const std::string& name) const {
        auto it = options.find(name);
        if (it == options.end()) return std::nullopt;
        return it->second;
    }
    bool has_flag(const std::string& name) const { return std::find(flags.begin(), flags.end(), name) != flags.end(); }
};

[[noreturn]] inline void die(const std::string& text) {
    std::cerr << text << "\n";
    std::exit(1);
}

// Standard input and output as bytes (a platform body: tests/tools/<platform>/probe_stdio.cpp).
void use_binary_stdio();

[[noreturn]] inline void usage() {
    die("usage: probe derive|subkey|aad|seal|open|envelope-parse|harden-report|paths|config|vault-new|tree|gen|"
        "strength|unlock|create|save|state|merge|change-passphrase|upgrade|decide|stage|authorize [--option value ...] "
        "| "
        "token-cache seal|decode|unlock|rekey|tag [--option value ...] | "
        "import-psafe3 FILE | import-csv FILE | drive OP ... | backup --out PATH [--file VAULT]");
}

inline Args parse_args(int argc, char** argv, int first) {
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

inline std::string require(const Args& a, const std::string& name) {
    auto v = a.get(name);
    if (!v) die("missing --" + name);
    return *v;
}

inline std::uint32_t require_u32(const Args& a, const std::string& name) {
    const std::string s = require(a, name);
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno != 0 || v > 0xFFFFFFFFull || s[0] == '-') die("bad --" + name);
    return static_cast<std::uint32_t>(v);
}

// All of standard input, in a wiped buffer.
inline SecretBytes read_stdin() {
    SecretBytes buf(256);
    unsigned char chunk[4096];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, stdin);
        buf.append(chunk, n);
        if (n < sizeof chunk) {
            if (std::ferror(stdin)) die("cannot read standard input");
            break;
        }
    }
    secure_wipe(chunk, sizeof chunk);
    return buf;
}

// Standard input split at every line feed; an empty last line is kept, so "KEY\n" carries an
// empty second line (an empty plaintext).
inline std::vector<SecretBytes> read_stdin_lines() {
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

inline std::string to_hex(std::span<const unsigned char> b) { return hex::lower(b); }

inline SecretBytes from_hex(std::string_view s, const char* what) {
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

inline hardening::KeyBytes key_from_hex(std::string_view s) {
    SecretBytes b = from_hex(s, "key");
    if (b.size() != hardening::kKeyBytes) die("a key is 32 bytes (64 hexadecimal digits)");
    hardening::KeyBytes k;
    std::memcpy(k.data(), b.data(), k.size());
    return k;
}

[[noreturn]] inline void die_crypto(const CryptoError& e) { die("Cryptographic error: " + debug_string(e)); }

inline void print(const nlohmann::ordered_json& j) { std::cout << j.dump() << "\n"; }

inline storage::KdfParams params_from(const Args& a) {
    return {a.get("algorithm").value_or("argon2id"), require_u32(a, "m-cost"), require_u32(a, "t-cost"),
            require_u32(a, "p-cost")};
}

inline nlohmann::ordered_json kdf_json(const storage::KdfParams& p) {
    return {{"algorithm", p.algorithm}, {"m_cost", p.m_cost}, {"t_cost", p.t_cost}, {"p_cost", p.p_cost}};
}

[[noreturn]] inline void die_json(const json::Error& e) { die(e.message); }

inline void print_raw_line(const SecretBytes& text) { std::cout << text.view() << "\n"; }

[[noreturn]] inline void die_storage(const storage::StorageError& e) { die(e.fmt()); }

// One command: its name as typed and its body, which reads the whole command line (argv[1] is the
// name). Commands that take only --options go through with_options.
using CommandFn = int (*)(int argc, char** argv);
struct Command {
    std::string_view name;
    CommandFn run;
};

template <int (*F)(const Args&)>
int with_options(int argc, char** argv) {
    return F(parse_args(argc, argv, 2));
}

// The command groups, one file each.
std::span<const Command> crypto_commands();
std::span<const Command> settings_commands();
std::span<const Command> vault_commands();
std::span<const Command> storage_commands();
std::span<const Command> import_commands();
std::span<const Command> token_cache_commands();
// Empty in a build without the program (probe_no_backup.cpp).
std::span<const Command> backup_commands();

}  // namespace tarnwick::probe
