// Passphrase key derivation: the Argon2id parameter record that travels in every envelope,
// its bounds, salt text handling, NFC normalisation of passphrases, and the process-wide record
// of the unlocked session's parameters. The master key never exists outside a locked page.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto_error.h"
#include "hardening.h"
#include "json/pull.h"
#include "json/value_fwd.h"
#include "json/writer.h"
#include "result.h"
#include "secret.h"

namespace tarnwick::storage {

struct KdfParams {
    std::string algorithm;
    std::uint32_t m_cost = 0;
    std::uint32_t t_cost = 0;
    std::uint32_t p_cost = 0;

    static KdfParams legacy();
    static KdfParams recommended();
    static KdfParams max_of(const KdfParams& a, const KdfParams& b);

    // True when the record lies within the accepted bounds (algorithm exactly "argon2id").
    bool within_bounds() const;
    // Why the record is out of bounds, naming the first field that is; none when it is within.
    std::optional<std::string> bounds_error() const;

    // JSON form: {"algorithm":..,"m_cost":..,"t_cost":..,"p_cost":..} in that order, every member
    // required.
    void serialize(json::Writer& out) const;
    // The same members as an object value, for callers that edit an envelope as a value.
    json::Value to_value() const;
    static Result<KdfParams, json::Error> read_from(json::PullReader& r);

    friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

inline constexpr std::uint32_t kMinMCost = 19456;
inline constexpr std::uint32_t kMaxMCost = 262144;
inline constexpr std::uint32_t kMinTCost = 2;
inline constexpr std::uint32_t kMaxTCost = 6;
inline constexpr std::uint32_t kMinPCost = 1;
inline constexpr std::uint32_t kMaxPCost = 4;

// A validated salt text (4..64 characters, trailing "=" removed). Not secret.
class PreparedSalt {
  public:
    std::string_view text() const { return {buf_.data(), len_}; }

  private:
    friend std::optional<PreparedSalt> parse_salt_text(std::string_view text);
    std::array<char, 64> buf_{};
    std::size_t len_ = 0;
};

// 16 random bytes as unpadded standard base64 (22 characters).
std::string generate_salt();
// Empty when refused: each caller reports the refusal in its own words.
std::optional<PreparedSalt> parse_salt_text(std::string_view text);
// Strips every trailing "=": padded and unpadded spellings name the same salt.
std::string_view trim_salt_padding(std::string_view text);

Result<std::shared_ptr<const hardening::LockedKey>, CryptoError> derive_master_key(
    std::span<const unsigned char> passphrase, const PreparedSalt& salt, const KdfParams& params);
SecretString normalize_passphrase(std::string_view passphrase);
Result<std::shared_ptr<const hardening::LockedKey>, CryptoError> derive_master_key_normalized(
    std::string_view passphrase, const PreparedSalt& salt, const KdfParams& params);
Result<std::shared_ptr<const hardening::LockedKey>, CryptoError> derive_and_remember_kdf(std::string_view passphrase,
                                                                                         const PreparedSalt& salt,
                                                                                         const KdfParams& params);
void remember_session_kdf(const KdfParams& params);
// The parameters of the vault unlocked last in this process (SESSION_KDF), or none yet.
std::optional<KdfParams> session_kdf_params();

// Test seam: forgets the session parameters, as at process start. Not for production code.
namespace testing {
void forget_session_kdf();

// Cheap parameters that then stand in for the recommended set and are accepted below the lower
// bounds, so that tests not about key derivation do not spend seconds in it. The core's own
// definition answers null and is weak: only tests/support/cheap_kdf.cpp, which only test binaries
// link, replaces it. The program a user runs thus carries the null answer in its own image, where
// no library loaded later can replace it (a PE linker resolves no weak reference to null, hence a
// definition rather than a bare weak reference). Only kdf.cpp may call it: the PE linker leaves the
// weak default unresolved once another object refers to the symbol.
const KdfParams* cheap_test_kdf();
}  // namespace testing

}  // namespace tarnwick::storage
