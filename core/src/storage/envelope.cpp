/*
 * Converts the vault file's JSON envelope to and from EncryptedFileFormat. One field table drives
 * both the writer and the reader, so names, order and presence rules are stated once for them. The
 * three public parsers share one routine and differ only in what happens to the large payload:
 * copied, viewed in the input, or merely type-checked.
 */
#include "storage/envelope.h"

#include <array>

#include "byte_text.h"
#include "json.h"

namespace tarnwick::storage {

namespace {

using Envelope = EncryptedFileFormat;

// salt and payload_b64 are the required members; etag is the one optional member written as
// null rather than left out.
constexpr std::array<json::Field<Envelope>, 7> kEnvelopeFields = {
    json::omitted_when_absent<Envelope, &Envelope::format_version>("format_version"),
    json::member<Envelope, &Envelope::salt>("salt", true),
    json::member<Envelope, &Envelope::payload_b64>("payload_b64", true),
    json::member<Envelope, &Envelope::etag>("etag", false),
    json::omitted_when_absent<Envelope, &Envelope::kdf>("kdf"),
    json::omitted_when_absent<Envelope, &Envelope::hide_portable_warning>("hide_portable_warning"),
    json::omitted_when_absent<Envelope, &Envelope::unsynced_changes>("unsynced_changes"),
};
constexpr std::size_t kPayload = 2;
// The reader singles out the payload by its index, so reordering the table without updating
// kPayload stops the build instead of giving another member the payload's treatment.
static_assert(kEnvelopeFields[kPayload].key == "payload_b64");

}  // namespace

void EncryptedFileFormat::serialize(json::Writer& out) const { json::write_fields(out, kEnvelopeFields, *this); }

// Built by hand, not from the table: a new member has to be added here too. The presence rules
// match, with etag written as null when absent and the other optional members left out.
json::Value EncryptedFileFormat::to_value() const {
    json::Value v(json::Value::value_t::object);
    if (format_version) v["format_version"] = *format_version;
    v["salt"] = json::string_value(salt);
    v["payload_b64"] = json::string_value(payload_b64);
    v["etag"] = etag ? json::string_value(*etag) : json::Value(nullptr);
    if (kdf) v["kdf"] = kdf->to_value();
    if (hide_portable_warning) v["hide_portable_warning"] = *hide_portable_warning;
    if (unsynced_changes) v["unsynced_changes"] = *unsynced_changes;
    return v;
}

Result<SecretBytes, json::Error> EncryptedFileFormat::to_json() const {
    json::Writer w;
    serialize(w);
    return std::move(w).finish();
}

namespace {

// How the payload member is read: copied into payload_b64, or left in the text (a view of it when
// unescaped, else decoded into payload_b64), or only checked to be a string.
enum class Payload : std::uint8_t { Copy, InPlace, Check };

// in_place is set only in InPlace mode and points into bytes, so it is valid no longer than they
// are.
Result<EncryptedFileFormat, json::Error> parse(std::span<const unsigned char> bytes, Payload how,
                                               std::optional<std::string_view>& in_place) {
    // Read straight from the text: the payload runs to megabytes and is copied at most once.
    auto r = TRY(json::PullReader::open(byte_text::as_text(bytes)));
    EncryptedFileFormat e;
    auto done = json::read_fields(r, "EncryptedFileFormat", kEnvelopeFields,
                                  [&](std::size_t i, json::PullReader& m) -> Result<void, json::Error> {
                                      const std::string_view key = kEnvelopeFields[i].key;
                                      if (i != kPayload || how == Payload::Copy)
                                          return kEnvelopeFields[i].read(m, key, e);
                                      // Checked by hand because this path bypasses the table's
                                      // reader, and skipping alone would not establish that the
                                      // value is a string.
                                      if (m.peek() != json::PullReader::Kind::Text)
                                          return fail(json::pull_invalid_type(m, "a string", key));
                                      if (how == Payload::Check) {
                                          m.skip();
                                          return {};
                                      }
                                      in_place = m.string_in_place();
                                      // A payload written as ab\/c contains an escape, so no slice
                                      // of the input equals its value; it is decoded to ab/c in
                                      // payload_b64 instead.
                                      if (!in_place) m.string(e.payload_b64);
                                      return {};
                                  });
    if (!done.has_value()) return fail(std::move(done.error()));
    return e;
}

}  // namespace

Result<EncryptedFileFormat, json::Error> parse_envelope(std::span<const unsigned char> bytes) {
    std::optional<std::string_view> unused;
    return parse(bytes, Payload::Copy, unused);
}

// Leaves payload_b64 empty in the result, so it serves for reading the header only; serializing it
// back would write an envelope without its payload.
Result<EncryptedFileFormat, json::Error> parse_envelope_members(std::span<const unsigned char> bytes) {
    std::optional<std::string_view> unused;
    return parse(bytes, Payload::Check, unused);
}

Result<EnvelopeView, json::Error> parse_envelope_view(std::span<const unsigned char> bytes) {
    std::optional<std::string_view> in_place;
    // A failed parse returns from here. Otherwise the payload is either in payload_in_text or,
    // when it had escapes, in members.payload_b64, and the caller must keep bytes alive while
    // using the view.
    EnvelopeView out{TRY(parse(bytes, Payload::InPlace, in_place)), {}};
    if (in_place) out.payload_in_text = *in_place;
    return out;
}

}  // namespace tarnwick::storage
