#include "storage/save.h"

#include <limits>
#include <utility>

#include "drive/paths.h"
#include "fsutil.h"
#include "storage/local_state.h"
#include "storage/open.h"
#include "storage/seal.h"

namespace tarnwick::storage {

namespace {

constexpr std::size_t kBaseJsonBytes = 256;
constexpr std::size_t kBytesPerFolder = 128;
constexpr std::size_t kBytesPerEntry = 384;

std::size_t add_saturating(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

std::size_t mul_saturating(std::size_t a, std::size_t b) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
    return a * b;
}

json::Value text_value(std::string_view s) { return json::Value(json::String(s.data(), s.size())); }

// The object stored in local_vault.enc, or an empty one when there is nothing usable: a save
// must repair a damaged file rather than refuse to write over it.
json::Value stored_envelope_object(const std::filesystem::path& path) {
    auto bytes = read_vault_file(path);
    if (bytes.has_value()) {
        auto parsed = json::parse(bytes->span());
        if (parsed.has_value() && parsed->is_object()) return std::move(parsed).value();
    }
    return json::Value(json::Value::value_t::object);
}

// Session parameters first, so a vault unlocked this run is sealed with the parameters its key
// was derived with; then what the file records, when it is a usable set.
KdfParams choose_kdf(const json::Value& base) {
    if (auto session = core::session_kdf_params()) return *session;
    if (auto it = base.find("kdf"); it != base.end()) {
        auto stored = KdfParams::deserialize(*it);
        if (stored.has_value() && stored->within_bounds()) return std::move(stored).value();
    }
    // A file with a payload but no usable parameters was written by a build that always used the
    // legacy set.
    if (base.contains("payload_b64")) return KdfParams::legacy();
    return KdfParams::recommended();
}

}  // namespace

VaultItemCounts count_vault_items(const vault::Folder& folder) {
    VaultItemCounts counts{folder.entries.size(), 1};
    for (const vault::Folder& sub : folder.subfolders) {
        const VaultItemCounts inner = count_vault_items(sub);
        counts.entries = add_saturating(counts.entries, inner.entries);
        counts.folders = add_saturating(counts.folders, inner.folders);
    }
    return counts;
}

std::size_t vault_json_capacity(const VaultItemCounts& counts) {
    return add_saturating(add_saturating(kBaseJsonBytes, mul_saturating(kBytesPerFolder, counts.folders)),
                          mul_saturating(kBytesPerEntry, counts.entries));
}

Result<SecretBytes, StorageError> serialize_vault_json(const vault::Vault& v) {
    json::Writer w(vault_json_capacity(count_vault_items(v.root)));
    v.serialize(w);
    // finish() wipes the partial text when writing failed.
    auto text = std::move(w).finish();
    if (!text.has_value()) return fail(StorageError::format("Serialization failed: " + text.error().message));
    return std::move(text).value();
}

Result<SealedPayload, StorageError> seal_vault_payload(std::span<const unsigned char> vault_json,
                                                       const hardening::LockedKey& master_key,
                                                       std::string_view salt_text, const KdfParams& params,
                                                       std::uint32_t vault_version) {
    SealedPayload out;
    Result<Blob, CryptoError> blob = fail(CryptoError::encryption_failed());
    if (vault_version <= 3) {
        blob = seal_blob(vault_json, master_key.bytes());
    } else {
        const hardening::SharedKey outer = derive_subkey(master_key.bytes(), label::kVaultOuter);
        const std::vector<unsigned char> aad = build_envelope_aad(label::kVaultEnvelopeAad, salt_text, params);
        blob = seal_blob(vault_json, outer->bytes(), aad);
        out.format_version = 4;
    }
    if (!blob.has_value()) return fail(StorageError::from(blob.error()));
    out.payload_b64 = encode_payload_b64(*blob);
    return out;
}

Result<SecretBytes, json::Error> envelope_to_json(const EncryptedFileFormat& envelope) { return envelope.to_json(); }

Result<void, StorageError> save_vault_envelope(const vault::Vault& v, const hardening::LockedKey& master_key,
                                               SecretBytes* unwritten) {
    if (auto depth = vault::check_nesting_depth(v.root); !depth.has_value())
        return fail(vault_error_to_format(depth.error()));

    const SecretBytes vault_json = TRY(serialize_vault_json(v));

    const std::filesystem::path path = drive::local_vault_path();
    json::Value base = stored_envelope_object(path);
    const bool portable = drive::is_portable_mode();
    const KdfParams params = choose_kdf(base);

    {
        json::Writer probe;
        params.serialize(probe);
        if (auto kdf_text = std::move(probe).finish(); !kdf_text.has_value())
            return fail(StorageError::format("KDF serialization failed: " + kdf_text.error().message));
    }

    const SealedPayload sealed =
        TRY(seal_vault_payload(vault_json.span(), master_key, v.salt.view(), params, v.version));

    if (sealed.format_version)
        base["format_version"] = *sealed.format_version;
    else
        base.erase("format_version");
    base["salt"] = text_value(v.salt.view());
    base["payload_b64"] = text_value(sealed.payload_b64);
    base["kdf"] = params.to_value();
    // Portable copies travel between machines and never sync from here, so there is nothing to
    // mark as waiting for upload.
    if (portable)
        base.erase("unsynced_changes");
    else
        base["unsynced_changes"] = true;

    auto text = json::dump(base);
    if (!text.has_value()) return fail(StorageError::format("Wrapper serialization failed: " + text.error().message));

    if (auto written = fsutil::write_atomic(path, text->span()); !written.has_value()) {
        if (unwritten != nullptr) *unwritten = std::move(text).value();
        return fail(StorageError::from(std::move(written.error())));
    }

    // Best effort: the file already holds the new revision, and a stale high-water mark only ever
    // errs on the side of asking the user.
    (void)record_saved_revision(v, master_key);
    return {};
}

}  // namespace tarnwick::storage
