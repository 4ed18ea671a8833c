/*
 * Turns a typed passphrase and a salt text into a master key with Argon2id. The salt text is first
 * parsed into a PreparedSalt, the passphrase is brought to NFC in wiped memory, and
 * derive_master_key checks the cost bounds, decodes the salt and writes the key into locked
 * memory. derive_and_remember_kdf runs the same path and, on success, stores the parameters in a
 * mutex-guarded global that session_kdf_params reads back.
 */
#include "storage/kdf.h"

#include <sodium.h>
#include <utf8proc.h>

#include <algorithm>
#include <mutex>

#include "base64.h"

namespace tarnwick::storage {

namespace {
constexpr std::string_view kArgon2id = "argon2id";

// Guards g_session_kdf, which holds only cost parameters and never key material.
std::mutex g_session_kdf_mutex;
std::optional<KdfParams> g_session_kdf;

bool is_salt_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '.' || c == '-';
}
}  // namespace

namespace testing {
[[gnu::weak]] const KdfParams* cheap_test_kdf() { return nullptr; }
}  // namespace testing

// These costs equal the lower bounds kMinMCost, kMinTCost and kMinPCost, so raising any of those
// minimums would make derive_master_key refuse envelopes that carry no kdf record.
KdfParams KdfParams::legacy() { return {std::string(kArgon2id), 19456, 2, 1}; }
KdfParams KdfParams::recommended() {
    if (const KdfParams* cheap = testing::cheap_test_kdf(); cheap != nullptr) return *cheap;
    return {std::string(kArgon2id), 65536, 3, 1};
}

// Takes each cost separately, so the result may equal neither input: (19456, 3, 1) and (65536, 2,
// 1) give (65536, 3, 1). The algorithm is set to argon2id whatever the inputs name.
KdfParams KdfParams::max_of(const KdfParams& a, const KdfParams& b) {
    return {std::string(kArgon2id), std::max(a.m_cost, b.m_cost), std::max(a.t_cost, b.t_cost),
            std::max(a.p_cost, b.p_cost)};
}

bool KdfParams::within_bounds() const {
    // Cheap parameters can only lower the two minimums, because std::min keeps the normal one when
    // it is smaller; the maximums and the p_cost range stay as they are.
    std::uint32_t min_m = kMinMCost, min_t = kMinTCost;
    if (const KdfParams* cheap = testing::cheap_test_kdf(); cheap != nullptr) {
        min_m = std::min(min_m, cheap->m_cost);
        min_t = std::min(min_t, cheap->t_cost);
    }
    return algorithm == kArgon2id && m_cost >= min_m && m_cost <= kMaxMCost && t_cost >= min_t && t_cost <= kMaxTCost &&
           p_cost >= kMinPCost && p_cost <= kMaxPCost;
}

std::optional<std::string> KdfParams::bounds_error() const {
    if (algorithm != kArgon2id) return std::string("Key derivation algorithm is not argon2id");
    const auto outside = [](std::string_view name, std::uint32_t value, std::uint32_t lo,
                            std::uint32_t hi) -> std::optional<std::string> {
        if (value >= lo && value <= hi) return std::nullopt;
        return "Key derivation parameter " + std::string(name) + " " + std::to_string(value) + " is outside " +
               std::to_string(lo) + " to " + std::to_string(hi);
    };
    // The first field outside its range decides the message: an m_cost of 1024 gives "Key
    // derivation parameter m_cost 1024 is outside 19456 to 262144", even if t_cost is wrong too.
    if (auto e = outside("m_cost", m_cost, kMinMCost, kMaxMCost)) return e;
    if (auto e = outside("t_cost", t_cost, kMinTCost, kMaxTCost)) return e;
    return outside("p_cost", p_cost, kMinPCost, kMaxPCost);
}

std::string generate_salt() {
    crypto_init();
    unsigned char raw[16];
    // randombytes_buf aborts the process when the system source fails, which is the only safe
    // reaction: a predictable salt must never be written.
    randombytes_buf(raw, sizeof raw);
    return base64::encode(raw, base64::Variant::Unpadded);
}

// Returns a shorter view of the caller's text, so that text must stay alive; a text of nothing but
// "=" becomes empty.
std::string_view trim_salt_padding(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    return text;
}

std::optional<PreparedSalt> parse_salt_text(std::string_view text) {
    text = trim_salt_padding(text);
    // Measured after trimming, so "ab==" counts as 2 characters and is refused. The upper limit is
    // also the capacity of buf_, which the memcpy below relies on.
    if (text.size() < 4 || text.size() > 64) return std::nullopt;
    for (char c : text)
        if (!is_salt_char(c)) return std::nullopt;
    PreparedSalt salt;
    std::memcpy(salt.buf_.data(), text.data(), text.size());
    salt.len_ = text.size();
    return salt;
}

Result<std::shared_ptr<const hardening::LockedKey>, CryptoError> derive_master_key(
    std::span<const unsigned char> passphrase, const PreparedSalt& salt, const KdfParams& params) {
    // Checked again here, before any memory is reserved, because a caller may pass parameters that
    // did not come through effective_kdf.
    if (!params.within_bounds()) return fail(CryptoError::key_derivation_failed());

    const std::string_view text = salt.text();
    // The preparation step lets "." and "-" through; they fail here, as does any text whose last
    // character carries non-zero unused bits (no salt the system writes has them).
    const auto decoded = base64::decode(text, base64::Variant::Unpadded);
    if (!decoded.has_value()) return fail(CryptoError::key_derivation_failed());
    auto key = hardening::argon2_into_locked_key({.password = passphrase,
                                                  .salt = std::span<const unsigned char>(*decoded),
                                                  .m_cost = params.m_cost,
                                                  .t_cost = params.t_cost,
                                                  .p_cost = params.p_cost});
    return key;
}

SecretString normalize_passphrase(std::string_view passphrase) {
    // Decompose into a buffer we own and recompose in place, rather than utf8proc_map: that one
    // grows and shrinks its own heap buffers, leaving unwiped copies of the passphrase behind.
    constexpr utf8proc_option_t kNfc = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
    const auto* in = reinterpret_cast<const utf8proc_uint8_t*>(passphrase.data());
    const auto in_len = static_cast<utf8proc_ssize_t>(passphrase.size());
    // With no buffer this pass only counts the code points that the decomposition needs.
    const utf8proc_ssize_t needed = utf8proc_decompose(in, in_len, nullptr, 0, kNfc);
    // Not valid UTF-8: there is no NFC form to speak of, so the bytes stand as typed.
    if (needed < 0) return secret_string(passphrase);

    SecretBytes scratch;
    // One spare element leaves room for the terminator that utf8proc_reencode writes. For "e"
    // followed by a combining acute accent, needed is 2 and the buffer takes 12 bytes.
    scratch.resize((static_cast<std::size_t>(needed) + 1) * sizeof(utf8proc_int32_t));
    auto* cps = reinterpret_cast<utf8proc_int32_t*>(scratch.data());
    const utf8proc_ssize_t count = utf8proc_decompose(in, in_len, cps, needed, kNfc);
    if (count < 0) return secret_string(passphrase);
    // Composes and encodes to UTF-8 over the code points themselves: the two from the example
    // become one, encoded in 2 bytes. UTF-8 never takes more than the 4 bytes each code point
    // already occupies.
    const utf8proc_ssize_t len = utf8proc_reencode(cps, count, kNfc);
    if (len < 0) return secret_string(passphrase);
    return SecretString(reinterpret_cast<const char*>(scratch.data()), static_cast<std::size_t>(len));
}

Result<std::shared_ptr<const hardening::LockedKey>, CryptoError> derive_master_key_normalized(
    std::string_view passphrase, const PreparedSalt& salt, const KdfParams& params) {
    const SecretString nfc = normalize_passphrase(passphrase);
    return derive_master_key(nfc.bytes(), salt, params);
}

Result<std::shared_ptr<const hardening::LockedKey>, CryptoError> derive_and_remember_kdf(std::string_view passphrase,
                                                                                         const PreparedSalt& salt,
                                                                                         const KdfParams& params) {
    auto key = derive_master_key_normalized(passphrase, salt, params);
    // A failed derivation leaves the earlier session parameters in place.
    if (key.has_value()) remember_session_kdf(params);
    return key;
}

void remember_session_kdf(const KdfParams& params) {
    std::lock_guard lock(g_session_kdf_mutex);
    g_session_kdf = params;
}

std::optional<KdfParams> session_kdf_params() {
    std::lock_guard lock(g_session_kdf_mutex);
    return g_session_kdf;
}

namespace testing {
void forget_session_kdf() {
    std::lock_guard lock(g_session_kdf_mutex);
    g_session_kdf.reset();
}
}  // namespace testing

}  // namespace tarnwick::storage
