#include "storage/save.h"

#include <limits>
#include <utility>

#include "base64.h"
#include "core/paths.h"
#include "fsutil.h"
#include "json.h"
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

constexpr std::string_view kPayloadKey = "payload_b64";
constexpr std::string_view kKdfKey = "kdf";

// What local_vault.enc's object holds besides its payload.
struct StoredEnvelope {
    json::Value members = json::Value(json::Value::value_t::object);
    bool has_payload = false;
    // Its kdf member when that reads as a parameter record; the save writes its own in its place.
    std::optional<KdfParams> kdf;
};

// The stored members, or none when there is nothing usable: a save must repair a damaged file
// rather than refuse to write over it. The payload (megabytes of base64 the save replaces) is
// passed over, never copied into a value.
StoredEnvelope stored_envelope(const std::filesystem::path& path) {
    StoredEnvelope out;
    auto bytes = read_vault_file(path);
    if (!bytes.has_value()) return out;
    auto reader = json::PullReader::open(bytes->view());
    if (!reader.has_value() || reader->peek() != json::PullReader::Kind::Object) return out;
    reader->begin_object();
    while (auto k = reader->next_key()) {
        if (*k == kPayloadKey) {
            out.has_payload = true;
            reader->skip();
            continue;
        }
        if (*k == kKdfKey) {
            // Read even when damaged, which consumes it: a damaged record is a missing one here.
            auto kdf = KdfParams::read_from(*reader);
            if (kdf.has_value()) out.kdf = std::move(kdf).value();
            continue;
        }
        // The key's view ends with the next call on the reader.
        json::String key(k->data(), k->size());
        out.members[std::move(key)] = json::read_value(*reader);
    }
    return out;
}

// The envelope as json::dump would write it (compact, keys in byte order), with the sealed
// payload's base64 written straight into its place in the one buffer.
Result<SecretBytes, json::Error> envelope_text(const json::Value& members, std::span<const unsigned char> sealed) {
    // The members before the payload key as an open object, those after it as a closed one.
    json::Writer head;
    json::Writer tail;
    head.begin_object();
    tail.begin_object();
    bool any_after = false;
    for (const auto& [k, v] : members.get_ref<const json::Value::object_t&>()) {
        const std::string_view key(k.data(), k.size());
        json::Writer& w = key < kPayloadKey ? head : tail;
        any_after = any_after || &w == &tail;
        w.key(key);
        json::write_value(w, v);
    }
    tail.end_object();
    const SecretBytes before = TRY(std::move(head).finish());
    const SecretBytes after = TRY(std::move(tail).finish());

    constexpr std::string_view kOpen = "\"payload_b64\":\"";
    const std::size_t b64 = base64::encoded_size(sealed.size());
    const bool comma_before = before.size() > 1;
    // `after` opens with "{", which the payload's own comma (or nothing) replaces.
    const std::size_t total =
        before.size() + (comma_before ? 1 : 0) + kOpen.size() + b64 + 1 + (any_after ? 1 : 0) + after.size() - 1;
    // Nothing in the envelope is plaintext or key material; it sits in a wiped buffer only because
    // that buffer type reuses large blocks, where a fresh one would be faulted in page by page.
    SecretBytes text(total);
    const auto put = [&text](std::string_view s) { text.append(s); };
    put(before.view());
    if (comma_before) put(",");
    put(kOpen);
    const std::size_t at = text.size();
    text.resize_for_overwrite(at + b64);
    base64::encode_to(sealed, reinterpret_cast<char*>(text.data() + at));
    put("\"");
    if (any_after) put(",");
    put(after.view().substr(1));
    return text;
}

// Session parameters first, so a vault unlocked this run is sealed with the parameters its key
// was derived with; then what the file records, when it is a usable set.
KdfParams choose_kdf(const StoredEnvelope& file) {
    if (auto session = storage::session_kdf_params()) return *session;
    if (file.kdf && file.kdf->within_bounds()) return *file.kdf;
    // A file with a payload but no usable parameters was written by a build that always used the
    // legacy set.
    if (file.has_payload) return KdfParams::legacy();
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

Result<void, StorageError> check_saved_envelope_size(std::size_t envelope_bytes) {
    if (envelope_bytes > kMaxEnvelopeBytes - kEnvelopeEditRoom) return fail(StorageError::vault_too_large());
    return {};
}

Result<void, StorageError> check_vault_fits(const vault::Vault& v) {
    // The salt, the parameters, the format, the version tag and the marks take a few hundred bytes.
    constexpr std::size_t kOtherMembersBytes = 1024;
    const SecretBytes vault_json = TRY(serialize_vault_json(v));
    return check_saved_envelope_size(base64::encoded_size(sealed_size(vault_json.size())) + kOtherMembersBytes);
}

Result<void, StorageError> save_vault_envelope(const vault::Vault& v, const hardening::LockedKey& master_key,
                                               SecretBytes* unwritten) {
    if (auto depth = vault::check_nesting_depth(v.root); !depth.has_value())
        return fail(vault_error_to_format(depth.error()));

    const SecretBytes vault_json = TRY(serialize_vault_json(v));

    const std::filesystem::path path = core::local_vault_path();
    StoredEnvelope stored = stored_envelope(path);
    const bool keeps_sync_state = core::keeps_sync_state();
    const KdfParams params = choose_kdf(stored);

    {
        json::Writer probe;
        params.serialize(probe);
        if (auto kdf_text = std::move(probe).finish(); !kdf_text.has_value())
            return fail(StorageError::format("KDF serialization failed: " + kdf_text.error().message));
    }

    // Sealed here rather than through seal_vault_payload, whose base64 string would be one more
    // copy of the whole payload. The blob is ciphertext; see envelope_text for its buffer type.
    SecretBytes blob;
    blob.resize_for_overwrite(sealed_size(vault_json.size()));
    Result<void, CryptoError> sealed = fail(CryptoError::encryption_failed());
    json::Value& base = stored.members;
    if (v.version <= 3) {
        sealed = seal_blob_to(vault_json.span(), master_key.bytes(), {}, blob.span());
        base.erase("format_version");
    } else {
        const hardening::SharedKey outer = derive_subkey(master_key.bytes(), label::kVaultOuter);
        const std::vector<unsigned char> aad = build_envelope_aad(label::kVaultEnvelopeAad, v.salt.view(), params);
        sealed = seal_blob_to(vault_json.span(), outer->bytes(), aad, blob.span());
        base["format_version"] = 4;
    }
    if (!sealed.has_value()) return fail(StorageError::from(sealed.error()));
    base["salt"] = json::string_value(v.salt.view());
    base["kdf"] = params.to_value();
    // A portable copy that does not sync has nothing to mark as waiting for upload.
    if (!keeps_sync_state)
        base.erase("unsynced_changes");
    else
        base["unsynced_changes"] = true;

    auto text = envelope_text(base, blob.span());
    if (!text.has_value()) return fail(StorageError::format("Wrapper serialization failed: " + text.error().message));
    if (auto fits = check_saved_envelope_size(text->size()); !fits.has_value()) {
        if (unwritten != nullptr) *unwritten = std::move(text).value();
        return fail(std::move(fits.error()));
    }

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
