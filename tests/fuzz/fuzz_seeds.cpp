// Writes the starting corpus of every driver into OUTDIR/<driver>/: files as the program writes
// them (a vault, its envelope, a sync record, a base snapshot, settings, Password Safe databases),
// built with the core's own writers and the test helpers, under the drivers' fixed keys. Plaintexts
// go beside the sealed files, since the drivers seal their inputs too.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "drive/records.h"
#include "drive/token_codec.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/psafe3_fields.h"
#include "storage/envelope.h"
#include "storage/kdf.h"
#include "storage/local_state.h"
#include "storage/save.h"
#include "storage/seal.h"
#include "support/sealed_vaults.h"
#include "support/vault_files.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

// Creates the driver's folder on each call, so the calls in main can come in any order. A file of
// the same name is overwritten; other files already in the folder stay.
void put(const fs::path& dir, const std::string& name, std::span<const unsigned char> bytes) {
    fs::create_directories(dir);
    fuzz::write_file(dir / name, bytes);
}
// Takes std::string and literals, whose char data does not convert to a span of unsigned char. A
// literal is measured up to its terminating zero, so the zero is not written, and a zero inside
// one would cut the seed short.
void put(const fs::path& dir, const std::string& name, std::string_view text) { put(dir, name, fuzz::bytes_of(text)); }

// Seals the vault's text in the format its own version field names, then wraps it as a whole
// envelope file. A failure to seal or to write the JSON gives an empty string, which put then
// writes as an empty seed.
std::string envelope_of(const vault::Vault& v, const hardening::LockedKey& master) {
    const std::string text = test::vault_text(v);
    const storage::KdfParams params = storage::KdfParams::legacy();
    auto sealed = storage::seal_vault_payload(fuzz::bytes_of(text), master, v.salt.view(), params, v.version);
    if (!sealed.has_value()) return {};
    storage::EncryptedFileFormat e;
    e.format_version = sealed->format_version;
    // Must be the salt given to seal_vault_payload above, since an envelope whose salt differs
    // from the sealed vault's is refused after opening.
    e.salt = std::string(v.salt.view());
    e.payload_b64 = sealed->payload_b64;
    e.etag = "\"etag-1\"";
    e.kdf = params;
    e.unsynced_changes = true;
    auto bytes = storage::envelope_to_json(e);
    return bytes.has_value() ? std::string(bytes->view()) : std::string();
}

// Describes a vault in step with its last sync: the highest, last synced and snapshot serials are
// all the vault's own. The etag is the one envelope_of writes, quotes included.
storage::LocalVaultState state_of(const vault::Vault& v) {
    storage::LocalVaultState s;
    s.vault_id = v.effective_vault_id();
    s.max_serial = v.serial_number;
    s.format_version = 4;
    // The envelopes and the token cache carry legacy(), so this record brings the other parameter
    // set into the corpus.
    s.kdf = storage::KdfParams::recommended();
    s.prior_salts.emplace_back("b2xkc2FsdG9sZHNhbHQ");
    s.last_synced_etag = vault::WipedText("\"etag-1\"");
    s.last_synced_serial = v.serial_number;
    s.last_synced_salt = vault::WipedText(v.salt.view());
    s.google_account_email = vault::WipedText("someone@example.org");
    s.base_snapshot_serial = v.serial_number;
    // Sixty-four characters is the length of a SHA-256 digest in hex, and 'a' is a valid hex
    // digit.
    s.base_snapshot_sha256 = vault::WipedText(std::string(64, 'a'));
    return s;
}

}  // namespace

// Returns 2 on wrong usage and 1 when the state record or token cache cannot be written as JSON. A
// blob that fails to seal only leaves out its own seed.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];

    const hardening::SharedKey envelope_key = fuzz::fixed_key(fuzz::kEnvelopeKey);
    // Kept past the loop because the JSON driver gets the same texts further down.
    std::vector<std::string> vault_texts;
    for (std::uint32_t version : {2U, 3U, 4U}) {
        const vault::Vault v = test::sealed_sample_vault(*envelope_key, version);
        const std::string name = "v" + std::to_string(version);
        vault_texts.push_back(test::vault_text(v));
        put(out / "vault_payload_fuzz", name + ".json", vault_texts.back());
        // The driver picks the format from the input's length, not from this name: a v4.json of
        // odd length is sealed as format 3, one of even length as format 4. Format 2 can therefore
        // reach it only through a whole envelope.
        put(out / "envelope_fuzz", name + ".json", vault_texts.back());
        put(out / "envelope_fuzz", name + ".enc", envelope_of(v, *envelope_key));
    }

    const vault::Vault sample = test::sealed_sample_vault(*fuzz::fixed_key(fuzz::kLocalStateKey));
    auto state_text = state_of(sample).to_json();
    if (!state_text.has_value()) return 1;
    put(out / "local_state_fuzz", "state.json", state_text->span());
    const hardening::SharedKey state_key =
        storage::derive_subkey(fuzz::fixed_key(fuzz::kLocalStateKey)->bytes(), storage::label::kLocalState);
    // Sealed without associated data, as the local state driver does; the snapshot below needs its
    // label passed as well. The subkey must come from the same label the reader uses, or the seed
    // stops at the MAC.
    if (auto blob = storage::seal_blob(state_text->span(), state_key->bytes()); blob.has_value())
        put(out / "local_state_fuzz", "local_state.enc", *blob);

    const hardening::SharedKey snapshot_master = fuzz::fixed_key(fuzz::kBaseSnapshotKey);
    const std::string snapshot_text = test::vault_text(test::sealed_sample_vault(*snapshot_master));
    put(out / "base_snapshot_fuzz", "vault.json", snapshot_text);
    const hardening::SharedKey snapshot_key =
        storage::derive_subkey(snapshot_master->bytes(), storage::label::kBaseSnapshot);
    if (auto blob = storage::seal_blob(fuzz::bytes_of(snapshot_text), snapshot_key->bytes(),
                                       fuzz::bytes_of(storage::label::kBaseSnapshot));
        blob.has_value())
        put(out / "base_snapshot_fuzz", "local_vault.base.enc", *blob);

    put(out / "config_fuzz", "config.json",
        "{\n  \"inactivity_timeout_secs\": 120,\n  \"clipboard_timeout_secs\": 30,\n"
        "  \"hide_portable_warning\": false,\n  \"prevent_screen_capture\": true\n}\n");
    // One timeout is tiny and the other huge, to press on both ends of the range the driver checks
    // after loading.
    put(out / "config_fuzz", "clamped.json",
        "{\"inactivity_timeout_secs\":1,\"clipboard_timeout_secs\":99999,\"x\":[]}");

    for (std::size_t i = 0; i < vault_texts.size(); ++i)
        put(out / "json_fuzz", "vault" + std::to_string(i), vault_texts[i]);
    put(out / "json_fuzz", "state", state_text->span());
    // The vault was made under the local state key but is sealed here under the envelope key. That
    // does not matter for this driver, which only parses the JSON and never opens the payload.
    put(out / "json_fuzz", "envelope", envelope_of(sample, *envelope_key));
    // Holds the largest unsigned 64-bit value, 2^64-1, and the smallest signed one, -2^63. The
    // escapes cover a single code unit and a surrogate pair, d83d with de00, which together make
    // U+1F600.
    put(out / "json_fuzz", "scalars",
        "[0,-1,18446744073709551615,-9223372036854775808,1.5e-300,true,null,\"\\u00e9\\ud83d\\ude00\\n\"]");
    // The driver's walk calls itself once per open bracket, so this seed takes it 100 arrays deep.
    put(out / "json_fuzz", "nested", std::string(100, '[') + std::string(100, ']'));
    // Numbers whose digits and exponent together pass the range the reader checks, both ways.
    put(out / "json_fuzz", "numbers",
        "[1e400,-2.5E-400,9e9223372036854775807,1e-9223372036854775808,123456789012345678901234567890e-20,"
        "0.000001e+18,1E00000000000000000001]");

    // The token cache as the store writes it, and the answers of Google as the fake Google of the
    // tests gives them.
    drive::AuthenticatedTokenCache cache;
    cache.salt = "c29tZXNhbHRzb21lc2FsdA";
    cache.kdf = storage::KdfParams::legacy();
    drive::TokenInfo token;
    token.access_token = secret_string("ya29.fake-access-0123456789");
    token.refresh_token = secret_string("1//fake-refresh-0123456789");
    token.expires_at = drive::ExpiryTime{2026, 350, 12, 30, 5, 123456789, 0, 0, 0};
    cache.tokens.emplace("https://www.googleapis.com/auth/drive.appdata", std::move(token));
    auto cache_text = cache.to_json();
    if (!cache_text.has_value()) return 1;
    put(out / "token_cache_fuzz", "cache.json", cache_text->span());
    // Day 366 exists because 2024 is a leap year, and the offset is negative in both hours and
    // minutes. Both nullable tokens are null here.
    put(out / "token_cache_fuzz", "tokens.json",
        R"({"https://www.googleapis.com/auth/drive.appdata":{"access_token":"a","refresh_token":null,)"
        R"("expires_at":[2024,366,23,59,59,0,-5,-30,0],"id_token":null}})");
    // The salt and parameters passed are the ones already inside the cache text, so the sealed
    // file and its content agree.
    if (auto sealed = drive::encrypt_token_cache(cache_text->span(), *fuzz::fixed_key(fuzz::kTokenCacheKey), cache.salt,
                                                 *cache.kdf);
        sealed.has_value()) {
        if (auto file = storage::envelope_to_json(*sealed); file.has_value())
            put(out / "token_cache_fuzz", "tokencache.enc", file->span());
    }

    // All readers get every seed in this folder, and the token reader's status depends on length:
    // 400 when it divides by 3, otherwise 200. The 82 bytes of oauth_error are thus read under 200
    // until an edit brings them to, say, 84.
    const fs::path answers = out / "drive_answer_fuzz";
    put(answers, "token",
        R"({"access_token":"ya29.a0","expires_in":3599,"refresh_token":"1//r0",)"
        R"("scope":"https://www.googleapis.com/auth/drive.appdata","token_type":"Bearer"})");
    // The expiry is above 2^64-1, so it fits no 64-bit integer.
    put(answers, "token_huge_expiry", R"({"access_token":"ya29.a1","expires_in":99999999999999999999})");
    put(answers, "oauth_error",
        R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})");
    put(answers, "listing",
        R"({"nextPageToken":"p2","files":[{"id":"f1","name":"Tarnwick_data.enc",)"
        R"("modifiedTime":"2026-12-16T12:00:00.000Z"},{"id":"f2"}]})");
    put(answers, "metadata", R"({"id":"f1","headRevisionId":"r7","version":"7","md5Checksum":"0cc175b9c0f1b6a8"})");
    put(answers, "scope_error",
        R"({"error":{"code":403,"message":"Request had insufficient authentication scopes.","errors":[{"message":)"
        R"("Request had insufficient authentication scopes.","domain":"global","reason":"insufficientPermissions"}],)"
        R"("status":"PERMISSION_DENIED"}})");
    // The quotes belong to the tag. The driver puts the whole input in an etag header and expects
    // it back unchanged or empty.
    put(answers, "etag", "\"MTcwMDAwMDAwMDAwMA\"");

    const fs::path callbacks = out / "oauth_callback_fuzz";
    // The code is percent-encoded: 4%2F0Ab-code stands for 4/0Ab-code. The blank line at the end
    // closes the request's headers.
    put(callbacks, "code",
        "GET /?state=c3RhdGUtc3RhdGUtc3RhdGU&code=4%2F0Ab-code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive."
        "appdata HTTP/1.1\r\nHost: 127.0.0.1:40000\r\nUser-Agent: test\r\n\r\n");
    put(callbacks, "denied", "GET /?error=access_denied&state=c3RhdGUtc3RhdGUtc3RhdGU HTTP/1.1\r\nHost: x\r\n\r\n");
    // Browsers ask for this path on their own, so the request carries neither a code nor a state.
    put(callbacks, "favicon", "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    put(callbacks, "post", "POST /?state=c3RhdGUtc3RhdGUtc3RhdGU&code=x HTTP/1.1\r\nContent-Length: 0\r\n\r\n");

    const auto lists = fuzz::seed_lists();
    // Each field list gives two seeds under one number, the whole database and the bare encoded
    // fields.
    for (std::size_t i = 0; i < lists.size(); ++i) {
        put(out / "psafe3_fuzz", "seed" + std::to_string(i) + ".psafe3", fuzz::database_of(lists[i]));
        put(out / "psafe3_fuzz", "seed" + std::to_string(i) + ".fields", fuzz::encode_fields(lists[i]));
    }
    return 0;
}
