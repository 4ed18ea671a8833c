// probe token-cache (seal, decode, unlock, rekey, tag) and probe authorize: the token cache file
// and the Google sign-in against the endpoints of TARNWICK_GOOGLE_OVERRIDE.
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/attempts.h"
#include "core/sync_state.h"
#include "drive/oauth.h"
#include "drive/paths.h"
#include "drive/settings.h"
#include "drive/token_cache.h"
#include "drive/token_codec.h"
#include "fsutil.h"
#include "probe_common.h"
#include "storage/envelope.h"
#include "storage/local_state.h"
#include "storage/open.h"

namespace tarnwick::probe {
namespace {

// token-cache seal --salt S [--m-cost .. --t-cost .. --p-cost ..] (default: the local vault's); stdin: key hex, then
// the plaintext (the rest of the input). Prints the envelope the data directory's local vault calls for. token-cache
// decode [--file PATH]; stdin: key hex. Prints the salt and, per token key, which members are present (never a token's
// text). token-cache unlock [--file PATH]; stdin: one passphrase per line, each one try in this process. token-cache
// rekey [--salt S] [params]; stdin: old key hex, new key hex. token-cache tag --salt S; stdin: key hex.
int cmd_token_cache(int argc, char** argv) {
    if (argc < 3) usage();
    const std::string sub = argv[2];
    const Args a = parse_args(argc, argv, 3);
    const std::filesystem::path file =
        a.get("file") ? std::filesystem::path(*a.get("file")) : drive::token_cache_path();
    // Without parameters given: those of the local vault, as the program seals the cache.
    auto params = [&] {
        if (a.get("m-cost")) return params_from(a);
        return storage::read_local_kdf_params().value_or(storage::KdfParams::legacy());
    };
    auto key_line = [](const SecretBytes& line) {
        const auto bytes = key_from_hex(line.view());
        return hardening::locked_key_from_bytes(bytes);
    };
    if (sub == "seal") {
        std::vector<SecretBytes> lines = read_stdin_lines();
        if (lines.size() < 2) die("stdin: key hex, then the plaintext");
        const auto key = key_line(lines[0]);
        SecretBytes plain;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            if (i > 1) plain.append("\n");
            plain.append(lines[i].view());
        }
        auto env = drive::write_token_cache(plain.span(), *key, require(a, "salt"), params(), file);
        if (!env.has_value()) die(env.error());
        auto text = env->to_json();
        if (!text.has_value()) die(text.error().message);
        print_raw_line(*text);
        return 0;
    }
    if (sub == "decode") {
        const auto key = key_line(read_stdin_lines().at(0));
        auto bytes = storage::read_vault_file(file);
        if (!bytes.has_value()) die(bytes.error().text);
        auto decoded = drive::decode_token_cache(bytes->span(), *key);
        if (!decoded.has_value()) die(decoded.error());
        nlohmann::ordered_json tokens = nlohmann::ordered_json::object();
        for (const auto& [k, t] : decoded->tokens)
            tokens[k] = {{"access_token", t.access_token.has_value()},
                         {"refresh_token", t.refresh_token.has_value()},
                         {"expires_at", t.expires_at.has_value()},
                         {"id_token", t.id_token.has_value()}};
        print({{"salt", decoded->salt ? nlohmann::ordered_json(*decoded->salt) : nlohmann::ordered_json(nullptr)},
               {"tokens", tokens}});
        return 0;
    }
    if (sub == "unlock") {
        std::vector<SecretBytes> passphrases = read_stdin_lines();
        if (passphrases.size() > 1 && passphrases.back().empty()) passphrases.pop_back();
        for (const SecretBytes& passphrase : passphrases) {
            nlohmann::ordered_json out;
            auto bytes = storage::read_vault_file(file);
            // As the unlock screen: a missing cache is an error; one that cannot be read leaves
            // the local vault to test the passphrase.
            if (!bytes.has_value() && bytes.error().kind == fsutil::IoErrorKind::NotFound) {
                out["ok"] = false;
                out["error"] = bytes.error().text;
                out["failed_decryptions"] = core::failed_decryptions();
                print(out);
                continue;
            }
            auto r = bytes.has_value() ? drive::unlock_token_cache(bytes->span(), passphrase.span())
                                       : drive::unlock_beside_unreadable_token_cache(bytes.error(), passphrase.span());
            if (!r.has_value()) {
                using Kind = drive::TokenCacheUnlockError::Kind;
                out["ok"] = false;
                switch (r.error().kind) {
                    case Kind::Crypto:
                        out["error"] = debug_string(r.error().crypto);
                        break;
                    case Kind::IntactCopy:
                        out["error"] = "IntactCopy";
                        out["copy"] = r.error().copy;
                        break;
                    case Kind::Unusable:
                        out["error"] = "Unusable";
                        out["reason"] = r.error().reason;
                        out["cache_gone"] = r.error().cache_gone;
                        break;
                }
            } else {
                out["ok"] = true;
                out["salt"] = r->salt;
                out["kdf"] = kdf_json(r->kdf);
                out["key"] = to_hex(r->master_key->bytes());
                out["cache_removed"] = r->cache_removed;
                out["cache_gone"] = r->cache_gone;
            }
            out["failed_decryptions"] = core::failed_decryptions();
            print(out);
        }
        return 0;
    }
    if (sub == "rekey") {
        std::vector<SecretBytes> lines = read_stdin_lines();
        if (lines.size() < 2) die("stdin: old key hex, then new key hex");
        const auto old_key = key_line(lines[0]);
        const auto new_key = key_line(lines[1]);
        const std::optional<std::string> salt = a.get("salt");
        drive::rekey_token_cache(*old_key, *new_key, params(),
                                 salt ? std::optional<std::string_view>(*salt) : std::nullopt);
        print({{"exists", std::filesystem::exists(drive::token_cache_path())}});
        return 0;
    }
    if (sub == "tag") {
        const auto key = key_line(read_stdin_lines().at(0));
        print({{"tag", to_hex(drive::token_cache_key_tag(*key, require(a, "salt")))}});
        return 0;
    }
    usage();
}

// authorize --timeout SECS [--salt S]; stdin (with --salt): the master key hex, so that the tokens
// are sealed into tokencache.enc. The browser is whatever xdg-open is first on PATH; the Google
// addresses come from TARNWICK_GOOGLE_OVERRIDE (loopback only). Prints the outcome; never a token.
int cmd_authorize(const Args& a) {
    drive::apply_google_override_from_environment();
    const drive::GoogleSettings reg = drive::google_settings();
    drive::TokenCacheStore store = drive::new_token_cache_store();
    asio::thread_pool pool(2);
    const std::optional<std::string> salt = a.get("salt");
    if (salt.has_value()) {
        const auto bytes = key_from_hex(read_stdin_lines().at(0).view());
        const hardening::SharedKey key = hardening::locked_key_from_bytes(bytes);
        auto loaded = drive::load_token_cache(drive::token_cache_path(), *salt, key);
        if (!loaded.has_value()) die(loaded.error());
        store = std::move(loaded).value();
        auto saved = asio::co_spawn(pool, drive::save_token_cache(*salt, store, key), asio::use_future).get();
        if (!saved.has_value()) die(saved.error());
    }
    drive::InteractiveOptions options;
    options.timeout = std::chrono::seconds(require_u32(a, "timeout"));
    auto slot = std::make_shared<core::AuthUrlSlot>();
    auto result = asio::co_spawn(pool, drive::run_interactive_authorization(options, reg, {reg.scope}, slot, store),
                                 asio::use_future)
                      .get();
    nlohmann::ordered_json out;
    out["ok"] = result.has_value();
    if (!result.has_value()) out["error"] = result.error().fmt();
    out["published_url"] = slot->read().has_value();
    out["token_cache"] = std::filesystem::exists(drive::token_cache_path());
    print(out);
    return result.has_value() ? 0 : 1;
}

}  // namespace

std::span<const Command> token_cache_commands() {
    static constexpr Command kCommands[] = {
        {"token-cache", cmd_token_cache},
        {"authorize", with_options<cmd_authorize>},
    };
    return kCommands;
}

}  // namespace tarnwick::probe
