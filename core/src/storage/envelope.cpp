#include "storage/envelope.h"

namespace tarnwick::storage {

namespace {

constexpr std::string_view kKeys[] = {
    "format_version", "salt", "payload_b64", "etag", "kdf", "hide_portable_warning", "unsynced_changes",
};

json::Value text_value(const std::string& s) { return json::Value(json::String(s.data(), s.size())); }

}  // namespace

void EncryptedFileFormat::serialize(json::Writer& out) const {
    out.begin_object();
    if (format_version) {
        out.key("format_version");
        out.number(*format_version);
    }
    out.key("salt");
    out.string(salt);
    out.key("payload_b64");
    out.string(payload_b64);
    // etag is the one optional member written as null rather than left out.
    out.key("etag");
    if (etag)
        out.string(*etag);
    else
        out.null();
    if (kdf) {
        out.key("kdf");
        kdf->serialize(out);
    }
    if (hide_portable_warning) {
        out.key("hide_portable_warning");
        out.boolean(*hide_portable_warning);
    }
    if (unsynced_changes) {
        out.key("unsynced_changes");
        out.boolean(*unsynced_changes);
    }
    out.end_object();
}

json::Value EncryptedFileFormat::to_value() const {
    json::Value v(json::Value::value_t::object);
    if (format_version) v["format_version"] = *format_version;
    v["salt"] = text_value(salt);
    v["payload_b64"] = text_value(payload_b64);
    v["etag"] = etag ? text_value(*etag) : json::Value(nullptr);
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

Result<void, json::Error> read_payload(json::PullReader& m, Payload how, EncryptedFileFormat& e,
                                       std::optional<std::string_view>& in_place) {
    if (how == Payload::Copy) {
        e.payload_b64 = TRY(json::read_string(m, kKeys[2]));
        return {};
    }
    if (m.peek() != json::PullReader::Kind::Text) return fail(json::pull_invalid_type(m, "a string", kKeys[2]));
    if (how == Payload::Check) {
        m.skip();
        return {};
    }
    in_place = m.string_in_place();
    if (!in_place) m.string(e.payload_b64);
    return {};
}

Result<EncryptedFileFormat, json::Error> parse(std::span<const unsigned char> bytes, Payload how,
                                               std::optional<std::string_view>& in_place) {
    // Read straight from the text: the payload runs to megabytes and is copied at most once.
    auto r = TRY(json::PullReader::open(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    EncryptedFileFormat e;
    // salt and payload_b64 are the required members.
    auto done = json::read_record(r, "EncryptedFileFormat", kKeys, 0b0000110,
                                  [&](std::size_t i, json::PullReader& m) -> Result<void, json::Error> {
                                      switch (i) {
                                          case 0:
                                              e.format_version = TRY(json::read_u32(m, kKeys[i]));
                                              break;
                                          case 1:
                                              e.salt = TRY(json::read_string(m, kKeys[i]));
                                              break;
                                          case 2:
                                              return read_payload(m, how, e, in_place);
                                          case 3:
                                              e.etag = TRY(json::read_string(m, kKeys[i]));
                                              break;
                                          case 4:
                                              // A small record read from a value, so its rules stay in one place.
                                              e.kdf = TRY(KdfParams::deserialize(json::read_value(m)));
                                              break;
                                          case 5:
                                              e.hide_portable_warning = TRY(json::read_bool(m, kKeys[i]));
                                              break;
                                          default:
                                              e.unsynced_changes = TRY(json::read_bool(m, kKeys[i]));
                                              break;
                                      }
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

Result<EncryptedFileFormat, json::Error> parse_envelope_members(std::span<const unsigned char> bytes) {
    std::optional<std::string_view> unused;
    return parse(bytes, Payload::Check, unused);
}

Result<EnvelopeView, json::Error> parse_envelope_view(std::span<const unsigned char> bytes) {
    std::optional<std::string_view> in_place;
    EnvelopeView out{TRY(parse(bytes, Payload::InPlace, in_place)), {}};
    if (in_place) out.payload_in_text = *in_place;
    return out;
}

}  // namespace tarnwick::storage
