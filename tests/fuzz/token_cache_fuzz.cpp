// The token cache, two ways per input: the bytes as a whole tokencache.enc opened with a fixed
// master key (random bytes never get past the MAC), and the bytes as the plaintext sealed under
// that key (odd lengths in the legacy form under the master key itself, even ones in the current
// form bound to its envelope), so that the record readers behind the MAC are reached too. A record
// that reads must write back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "drive/records.h"
#include "drive/token_codec.h"
#include "fuzz/fuzz_support.h"
#include "storage/envelope.h"
#include "storage/kdf.h"
#include "storage/save.h"
#include "storage/seal.h"

namespace {

using namespace tarnwick;

constexpr std::string_view kSalt = "c29tZXNhbHRzb21lc2FsdA";

const hardening::SharedKey& master() {
    static const hardening::SharedKey key = fuzz::fixed_key(fuzz::kTokenCacheKey);
    return key;
}

void as_records(std::span<const unsigned char> input) {
    auto cache = drive::parse_authenticated_token_cache(input);
    if (cache.has_value()) {
        auto written = cache->to_json();
        if (!written.has_value()) std::abort();
        auto again = drive::parse_authenticated_token_cache(written->span());
        if (!again.has_value() || !(*again == *cache)) std::abort();
    }
    auto tokens = drive::parse_token_map(input);
    if (tokens.has_value()) {
        drive::AuthenticatedTokenCache wrapped;
        wrapped.salt = std::string(kSalt);
        wrapped.tokens = std::move(*tokens);
        auto written = wrapped.to_json();
        if (!written.has_value()) std::abort();
        auto again = drive::parse_authenticated_token_cache(written->span());
        if (!again.has_value() || !(*again == wrapped)) std::abort();
    }
}

void as_sealed_plaintext(std::span<const unsigned char> input) {
    const storage::KdfParams kdf = storage::KdfParams::legacy();
    storage::EncryptedFileFormat envelope;
    if (input.size() % 2 == 1) {
        const auto key = storage::token_cache_key(master()->bytes(), 3);
        auto blob = storage::seal_blob(input, key->bytes());
        if (!blob.has_value()) return;
        envelope.format_version = 3;
        envelope.salt = std::string(kSalt);
        envelope.kdf = kdf;
        envelope.payload_b64 = storage::encode_payload_b64(*blob);
    } else {
        auto sealed = drive::encrypt_token_cache(input, *master(), kSalt, kdf);
        if (!sealed.has_value()) return;
        envelope = std::move(*sealed);
    }
    auto bytes = storage::envelope_to_json(envelope);
    if (!bytes.has_value()) return;
    (void)drive::decode_token_cache(bytes->span(), *master());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> input(data, size);
    (void)drive::decode_token_cache(input, *master());
    as_records(input);
    as_sealed_plaintext(input);
    return 0;
}
