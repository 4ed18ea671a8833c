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

Result<EncryptedFileFormat, json::Error> parse_envelope(std::span<const unsigned char> bytes) {
    // Read straight from the text: the payload runs to megabytes and is copied once.
    auto r = TRY(json::PullReader::open(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    EncryptedFileFormat e;
    // salt and payload_b64 are the required members.
    auto done = json::read_record(r, "EncryptedFileFormat", kKeys, 0b0000110,
                                  [&e](std::size_t i, json::PullReader& m) -> Result<void, json::Error> {
                                      switch (i) {
                                          case 0:
                                              e.format_version = TRY(json::read_u32(m, kKeys[i]));
                                              break;
                                          case 1:
                                              e.salt = TRY(json::read_string(m, kKeys[i]));
                                              break;
                                          case 2:
                                              e.payload_b64 = TRY(json::read_string(m, kKeys[i]));
                                              break;
                                          case 3:
                                              e.etag = TRY(json::read_string(m, kKeys[i]));
                                              break;
                                          case 4:
                                              // A small record read from a value, so its rules stay in one place.
                                              e.kdf = TRY(KdfParams::deserialize(m.value()));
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

}  // namespace tarnwick::storage
