// EncryptedFileFormat: the JSON envelope around every encrypted file (the local vault, its
// Drive copy, the pending remote copy, the token cache). It carries the salt, the key-derivation
// parameters and the sealed payload; it never holds plaintext.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "crypto_error.h"
#include "json/pull.h"
#include "json/value_fwd.h"
#include "json/writer.h"
#include "result.h"
#include "secret.h"
#include "storage/kdf.h"

namespace tarnwick::storage {

struct EncryptedFileFormat {
    std::optional<std::uint32_t> format_version;
    std::string salt;
    std::string payload_b64;
    std::optional<std::string> etag;
    std::optional<KdfParams> kdf;
    std::optional<bool> hide_portable_warning;
    std::optional<bool> unsynced_changes;

    // Compact JSON in declaration order (etag written as null when absent, other optional
    // members omitted).
    void serialize(json::Writer& out) const;
    // The same members as an object value, for callers that edit it before writing; its text
    // lists the keys sorted.
    json::Value to_value() const;
    // serialize() into a wiped buffer; fails only if a member is not valid UTF-8.
    Result<SecretBytes, json::Error> to_json() const;

    // The parameters to derive with: kdf when present and within bounds, the legacy set when
    // absent, KeyDerivationFailed otherwise.
    Result<KdfParams, CryptoError> effective_kdf() const;
    // 2 (no format_version, no kdf), 3 (no format_version, kdf), 2..4 as written, else
    // UnsupportedFormatVersion.
    Result<std::uint32_t, CryptoError> effective_format_version() const;

    friend bool operator==(const EncryptedFileFormat&, const EncryptedFileFormat&) = default;
};

// Every reader of envelopes goes through here: the vault file, its Drive copy, the pending remote,
// pre-change and pre-upgrade copies and the token cache.
Result<EncryptedFileFormat, json::Error> parse_envelope(std::span<const unsigned char> bytes);

// parse_envelope with the payload checked to be a string but not kept (payload_b64 stays empty),
// for readers that want only the small members of a file holding megabytes of payload.
Result<EncryptedFileFormat, json::Error> parse_envelope_members(std::span<const unsigned char> bytes);

// An envelope whose payload is used where it stands in the text it was read from, for the readers
// that decode the payload at once. Valid only while that text lives.
struct EnvelopeView {
    EncryptedFileFormat members;  // payload_b64 holds the payload only when the text escaped it
    std::optional<std::string_view> payload_in_text;

    std::string_view payload_b64() const { return payload_in_text ? *payload_in_text : members.payload_b64; }
};

// parse_envelope, the same faults and texts, without copying an unescaped payload.
Result<EnvelopeView, json::Error> parse_envelope_view(std::span<const unsigned char> bytes);

}  // namespace tarnwick::storage
