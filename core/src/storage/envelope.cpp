#include "storage/envelope.h"

namespace tarnwick::storage {

namespace {

constexpr std::string_view kKeys[] = {
    "format_version", "salt", "payload_b64", "etag", "kdf", "hide_portable_warning", "unsynced_changes",
};

json::Value text_value(const std::string& s) { return json::Value(json::String(s.data(), s.size())); }

Result<EncryptedFileFormat, json::Error> read_envelope(const json::Value& v) {
    auto rec = TRY(json::Record::open(v, "EncryptedFileFormat", kKeys));
    EncryptedFileFormat e;
    e.format_version = TRY(rec.optional("format_version", json::as_u32));
    e.salt = TRY(rec.required("salt", json::as_string));
    e.payload_b64 = TRY(rec.required("payload_b64", json::as_string));
    e.etag = TRY(rec.optional("etag", json::as_string));
    e.kdf = TRY(rec.optional("kdf", json::nested(&KdfParams::deserialize)));
    e.hide_portable_warning = TRY(rec.optional("hide_portable_warning", json::as_bool));
    e.unsynced_changes = TRY(rec.optional("unsynced_changes", json::as_bool));
    return e;
}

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
    auto v = TRY(json::parse(bytes));
    return read_envelope(v);
}

}  // namespace tarnwick::storage
