// Test support: writes Password Safe V3 databases from chosen header fields and records, built
// straight from the published layout (stretched key, Twofish-ECB key blocks, Twofish-CBC field
// stream, HMAC-SHA-256 over the field data) with libgcrypt and libsodium, never through the reader
// under test. Hooks let a test damage the plaintext after the HMAC is taken.
#pragma once

#include <gcrypt.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::test {

struct Psafe3TestField {
    std::uint8_t type;
    std::string data;
};

namespace psafe3 {
inline constexpr std::uint8_t kVersion = 0x00, kGroup = 0x02, kTitle = 0x03, kUser = 0x04, kNotes = 0x05,
                              kPassword = 0x06, kUrl = 0x0d, kUuid = 0x01, kEnd = 0xff;

// A record's fields followed by its end-of-record field.
inline std::vector<Psafe3TestField> record(std::vector<Psafe3TestField> fields) {
    fields.push_back({kEnd, ""});
    return fields;
}
}  // namespace psafe3

struct Psafe3Spec {
    std::string password = "pw";
    // No stretching beyond the first hash keeps tests fast; the count is whatever the test needs.
    std::uint32_t iterations = 0;
    std::vector<Psafe3TestField> header = {{psafe3::kVersion, std::string("\x0d\x03", 2)}, {psafe3::kEnd, ""}};
    std::vector<std::vector<Psafe3TestField>> records;
    // Plaintext blocks appended after the last record, before encryption (length a multiple of 16).
    std::string extra_plaintext;
    // Called with the whole plaintext field stream after the HMAC has been computed over it.
    std::function<void(std::string&)> tamper_plaintext;
};

namespace detail {

inline void append_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline std::string random_bytes(std::size_t n) {
    std::string s(n, '\0');
    randombytes_buf(s.data(), n);
    return s;
}

inline std::string sha256(std::string_view in) {
    std::string out(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                       in.size());
    return out;
}

inline std::string twofish(int mode, std::string_view key, std::string_view iv, std::string plain) {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    gcry_cipher_hd_t h = nullptr;
    EXPECT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_TWOFISH, mode, 0), 0u);
    EXPECT_EQ(gcry_cipher_setkey(h, key.data(), key.size()), 0u);
    if (!iv.empty()) {
        EXPECT_EQ(gcry_cipher_setiv(h, iv.data(), iv.size()), 0u);
    }
    if (!plain.empty()) {
        EXPECT_EQ(gcry_cipher_encrypt(h, plain.data(), plain.size(), nullptr, 0), 0u);
    }
    gcry_cipher_close(h);
    return plain;
}

// One field: a block with the length, the type and up to 11 data bytes, then whole blocks; the
// unused tail of the last block is random, as Password Safe itself writes it.
inline void encode_field(std::string& stream, std::string& mac_input, const Psafe3TestField& f) {
    std::string block;
    append_le32(block, static_cast<std::uint32_t>(f.data.size()));
    block.push_back(static_cast<char>(f.type));
    std::string body = f.data;
    const std::size_t total = 5 + body.size();
    const std::size_t padded = total <= 16 ? 16 : 16 + ((total - 16 + 15) / 16) * 16;
    std::string field = block + body + random_bytes(padded - total);
    stream += field;
    mac_input += f.data;
}

}  // namespace detail

// The whole file.
inline std::string write_psafe3(const Psafe3Spec& spec) {
    using namespace detail;
    if (sodium_init() < 0) ADD_FAILURE() << "libsodium failed to start";
    const std::string salt = random_bytes(32);
    std::string x = sha256(spec.password + salt);
    auto* xp = reinterpret_cast<unsigned char*>(x.data());
    for (std::uint32_t i = 0; i < spec.iterations; ++i) crypto_hash_sha256(xp, xp, x.size());
    const std::string k = random_bytes(32);
    const std::string l = random_bytes(32);
    const std::string iv = random_bytes(16);

    std::string plain, mac_input;
    for (const auto& f : spec.header) encode_field(plain, mac_input, f);
    for (const auto& r : spec.records)
        for (const auto& f : r) encode_field(plain, mac_input, f);
    plain += spec.extra_plaintext;

    std::string mac(crypto_auth_hmacsha256_BYTES, '\0');
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(l.data()), l.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(mac_input.data()), mac_input.size());
    crypto_auth_hmacsha256_final(&st, reinterpret_cast<unsigned char*>(mac.data()));
    if (spec.tamper_plaintext) spec.tamper_plaintext(plain);

    std::string out = "PWS3" + salt;
    append_le32(out, spec.iterations);
    out += sha256(x);
    out += twofish(GCRY_CIPHER_MODE_ECB, x, {}, k);
    out += twofish(GCRY_CIPHER_MODE_ECB, x, {}, l);
    out += iv;
    out += twofish(GCRY_CIPHER_MODE_CBC, k, iv, plain);
    out += "PWS3-EOFPWS3-EOF";
    out += mac;
    return out;
}

}  // namespace tarnwick::test
