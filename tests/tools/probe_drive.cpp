/*
 * Runs one Drive operation per process against a loopback server and prints its result as one JSON
 * line. probe_drive reads the options, refuses settings that are not loopback, then takes the
 * tokens from standard input and puts them in the token cache store before any operation starts.
 * Each operation is a coroutine that run() carries out on a small thread pool while the main
 * thread waits, so the steps happen strictly one after another. A failed Drive call exits 1, a
 * wrong call or setup exits 2.
 */
#include "probe_drive.h"

// g++ 12 pairs asio's awaitable frame operator new with the wrong delete when it inlines a
// coroutine's allocation (a false positive: both go through asio's own frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "core/paths.h"
#include "drive/client.h"
#include "drive/files.h"
#include "drive/settings.h"
#include "json.h"
#include "secret.h"

namespace {

using namespace tarnwick;

// Exits 2, where the shared probe::usage exits 1, so a script can tell a wrong drive call from a
// failed Drive operation.
[[noreturn]] void drive_usage() {
    std::cerr << "usage: probe drive list|find|metadata|download|upload|create|delete|sign-out "
                 "[--expires-in SECONDS] [--file PATH] [--etag TAG] [--out PATH] [--cache PATH]\n"
                 "  standard input: the access token on one line, optionally the refresh token on the next\n";
    std::exit(2);
}

// One JSON object on one line, as every probe result.
void print_object(const std::vector<std::pair<std::string, std::string>>& texts,
                  const std::vector<std::pair<std::string, std::uint64_t>>& numbers = {},
                  const std::vector<std::string>* ids = nullptr) {
    json::Writer out;
    out.begin_object();
    for (const auto& [k, v] : texts) {
        out.key(k);
        out.string(v);
    }
    for (const auto& [k, v] : numbers) {
        out.key(k);
        out.number(v);
    }
    // A null pointer leaves the key out, while an empty list still prints "ids":[], so a listing
    // without files keeps its shape.
    if (ids != nullptr) {
        out.key("ids");
        out.begin_array();
        for (const auto& id : *ids) out.string(id);
        out.end_array();
    }
    out.end_object();
    auto text = std::move(out).finish();
    if (text.has_value()) std::cout << text->view() << "\n";
}

// Reads strict pairs: unlike parse_args there are no bare flags, and a last option without a value
// ends in the usage text. The value is taken even if it starts with two dashes, and a repeated
// option keeps its last value.
std::map<std::string, std::string> options(int argc, char** argv, int first) {
    std::map<std::string, std::string> out;
    for (int i = first; i < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc) drive_usage();
        out[argv[i] + 2] = argv[i + 1];
    }
    return out;
}

std::vector<unsigned char> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << path << "\n";
        std::exit(2);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class T>
T run(asio::thread_pool& pool, asio::awaitable<T> task) {
    // get() blocks until the coroutine has finished on a pool thread, and rethrows here any
    // exception that left it.
    return asio::co_spawn(pool, std::move(task), asio::use_future).get();
}

int report(const drive::DriveError& e) {
    std::cerr << e.fmt() << "\n";
    return 1;
}

// Tokens come on standard input, never as arguments, so that they stay out of process listings.
SecretString read_line() {
    SecretString line(256);
    // An int, so that EOF stays distinct from a byte of value 0xFF.
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
}

}  // namespace

int probe_drive(int argc, char** argv) {
    if (argc < 3) drive_usage();
    const std::string op = argv[2];
    auto opt = options(argc, argv, 3);
    // The override has to be applied before google_settings() is read. The loopback check then
    // stops the probe before it reads a token, so none goes to the real service.
    drive::apply_google_override_from_environment();
    const drive::GoogleSettings settings = drive::google_settings();
    if (!settings.loopback) {
        std::cerr << "probe drive needs TARNWICK_GOOGLE_OVERRIDE with loopback URLs\n";
        return 2;
    }
    SecretString access = read_line();
    // At the end of input this line is empty, which leaves the refresh token unset in the cache
    // entry below.
    SecretString refresh = read_line();
    if (access.empty()) drive_usage();
    asio::thread_pool pool(2);

    drive::TokenCacheStore store = drive::new_token_cache_store();
    if (opt.count("cache")) {
        store.path = opt["cache"];
        store.generation = drive::token_cache_generation();
    }
    {
        drive::TokenInfo t;
        t.access_token = access.clone();
        if (!refresh.empty()) t.refresh_token = refresh.clone();
        if (opt.count("expires-in")) {
            t.expires_at = drive::expiry_after(std::chrono::system_clock::now(), std::stoll(opt["expires-in"]));
        }
        (void)run(pool, store.set(drive::drive_scopes(settings), std::move(t)));
    }
    // Handled before the client is made, since signing out needs only the store.
    if (op == "sign-out") {
        run(pool, drive::sign_out(store));
        print_object({{"result", "signed out"}});
        return 0;
    }
    // The client gets its own copy of the access token and the store filled above.
    auto client = drive::DriveClient::create(access.clone(), store, settings, false);
    if (!client.has_value()) return report(client.error());
    drive::DriveClient& c = *client;

    if (op == "list") {
        auto files = run(pool, drive::list_vault_files(c));
        if (!files.has_value()) return report(files.error());
        std::vector<std::string> ids;
        for (const auto& f : *files) ids.push_back(f.id);
        print_object({}, {}, &ids);
        return 0;
    }
    if (op == "find") {
        auto id = run(pool, drive::find_vault_file_id(c));
        if (!id.has_value()) return report(id.error());
        print_object({{"id", *id}});
        return 0;
    }
    if (op == "metadata") {
        auto meta = run(pool, drive::get_file_metadata(c));
        if (!meta.has_value()) return report(meta.error());
        print_object({{"etag", meta->etag}, {"revision", meta->revision}});
        return 0;
    }
    if (op == "download") {
        auto got = run(pool, drive::download_vault(c));
        if (!got.has_value()) return report(got.error());
        if (opt.count("out")) {
            std::ofstream out(opt["out"], std::ios::binary);
            out.write(reinterpret_cast<const char*>(got->bytes.data()),
                      static_cast<std::streamsize>(got->bytes.size()));
        }
        print_object({{"etag", got->etag}}, {{"bytes", got->bytes.size()}});
        return 0;
    }
    if (op == "upload" || op == "create") {
        if (!opt.count("file")) drive_usage();
        const auto bytes = read_all(opt["file"]);
        // Without --etag, opt["etag"] creates an empty string, and that is what upload passes on;
        // create ignores the option.
        auto tag = op == "upload" ? run(pool, drive::upload_vault(c, bytes, opt["etag"]))
                                  : run(pool, drive::create_vault_file(c, bytes));
        if (!tag.has_value()) return report(tag.error());
        print_object({{"etag", *tag}});
        return 0;
    }
    if (op == "delete") {
        auto gone = run(pool, drive::delete_vault_file(c));
        if (!gone.has_value()) return report(gone.error());
        print_object({{"result", "deleted"}});
        return 0;
    }
    // An unknown operation is noticed only here, after the tokens have been read and stored.
    drive_usage();
}
