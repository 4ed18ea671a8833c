// The vault envelope, two ways per input: the bytes as a whole envelope (checked without a key,
// then opened with a fixed master key, which random bytes never get past the MAC of), and the
// bytes as the plaintext of a payload sealed under that key into a valid envelope, so that what
// lies behind the MAC (the vault reader and the checks against the envelope) is reached too.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "storage/envelope.h"
#include "storage/kdf.h"
#include "storage/open.h"
#include "storage/save.h"

namespace {

using namespace tarnwick;

// The salt the seed vaults carry; a sealed input naming another salt is refused after opening.
constexpr std::string_view kSalt = "c29tZXNhbHRzb21lc2FsdA";

const hardening::SharedKey& master() {
    static const hardening::SharedKey key = fuzz::fixed_key(fuzz::kEnvelopeKey);
    return key;
}

void as_envelope(std::span<const unsigned char> input) {
    (void)storage::parse_vault_envelope(input);
    (void)storage::open_vault_envelope(input, *master());
}

// Odd lengths seal as format 3 (master key, no associated data), even ones as format 4.
void as_sealed_plaintext(std::span<const unsigned char> input) {
    const std::uint32_t version = input.size() % 2 == 1 ? 3 : 4;
    const storage::KdfParams params = storage::KdfParams::legacy();
    auto sealed = storage::seal_vault_payload(input, *master(), kSalt, params, version);
    if (!sealed.has_value()) return;
    storage::EncryptedFileFormat envelope;
    envelope.format_version = sealed->format_version;
    envelope.salt = std::string(kSalt);
    envelope.payload_b64 = std::move(sealed->payload_b64);
    envelope.kdf = params;
    auto bytes = storage::envelope_to_json(envelope);
    if (!bytes.has_value()) return;
    (void)storage::parse_vault_envelope(bytes->span());
    (void)storage::open_vault_envelope(bytes->span(), *master());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> input(data, size);
    as_envelope(input);
    as_sealed_plaintext(input);
    return 0;
}
