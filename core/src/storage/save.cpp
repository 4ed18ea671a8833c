#include "storage/save.h"

#include <algorithm>
#include <array>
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

// The members of an envelope's text, or none when it is no JSON object. The payload is passed
// over, never copied into a value.
StoredEnvelope members_of(std::string_view text) {
    StoredEnvelope out;
    auto reader = json::PullReader::open(text);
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

// How much of each end of the file is read: the members stand around the payload, which is
// megabytes of base64 the save replaces.
constexpr std::size_t kEndBytes = std::size_t{64} << 10;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_base64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// Moves `i` past the string that opens at it; false when `text` ends first.
bool pass_string(std::string_view text, std::size_t& i) {
    for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            ++i;
            return true;
        }
    }
    return false;
}

// Moves `i` past the value that starts at it, without judging it; false when `text` ends first.
bool pass_value(std::string_view text, std::size_t& i) {
    if (i >= text.size()) return false;
    if (text[i] == '"') return pass_string(text, i);
    if (text[i] == '{' || text[i] == '[') {
        std::size_t depth = 0;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '"') {
                if (!pass_string(text, i)) return false;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) {
                ++i;
                return true;
            }
            ++i;
        }
        return false;
    }
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !is_space(text[i])) ++i;
    return i < text.size();
}

// Where the payload's text starts (just past its opening quote) in the first bytes of the file,
// and where it ends (at its closing quote) in the last, found from the members before it and
// after it; none when the ends do not show them plainly (the payload key escaped, no string, its
// end inside the first bytes or its middle outside the base64 alphabet at either end), which
// leaves the whole file to be read.
struct PayloadSpan {
    std::size_t begin_in_head;
    std::size_t end_in_tail;
};

std::optional<PayloadSpan> payload_span(std::string_view head, std::string_view tail) {
    std::size_t i = 0;
    const auto space = [&] {
        while (i < head.size() && is_space(head[i])) ++i;
    };
    space();
    if (i >= head.size() || head[i] != '{') return std::nullopt;
    ++i;
    for (;;) {
        space();
        if (i >= head.size() || head[i] != '"') return std::nullopt;
        const std::size_t key_begin = i + 1;
        if (!pass_string(head, i)) return std::nullopt;
        const std::string_view key = head.substr(key_begin, i - 1 - key_begin);
        space();
        if (i >= head.size() || head[i] != ':') return std::nullopt;
        ++i;
        space();
        if (key == kPayloadKey) break;
        if (!pass_value(head, i)) return std::nullopt;
        space();
        if (i >= head.size() || head[i] != ',') return std::nullopt;
        ++i;
    }
    if (i >= head.size() || head[i] != '"') return std::nullopt;
    const std::size_t begin = i + 1;
    if (!std::all_of(head.begin() + static_cast<std::ptrdiff_t>(begin), head.end(), is_base64)) return std::nullopt;
    const auto end = static_cast<std::size_t>(std::find_if_not(tail.begin(), tail.end(), is_base64) - tail.begin());
    if (end >= tail.size() || tail[end] != '"') return std::nullopt;
    return PayloadSpan{begin, end};
}

// The stored members, or none when there is nothing usable: a save must repair a damaged file
// rather than refuse to write over it. Only the ends of a large file are read: the members are
// read from its text with the payload's middle left out (a base64 text without a quote or
// escape, so nothing of the members can hide in it).
StoredEnvelope stored_envelope(const std::filesystem::path& path) {
    auto ends = read_vault_file_ends(path, kEndBytes);
    if (!ends.has_value()) return {};
    if (ends->tail.empty()) return members_of(ends->head.view());
    if (const auto span = payload_span(ends->head.view(), ends->tail.view())) {
        std::string shortened(ends->head.view().substr(0, span->begin_in_head));
        shortened.append(ends->tail.view().substr(span->end_in_tail));
        StoredEnvelope out = members_of(shortened);
        if (out.has_payload) return out;
    }
    auto bytes = read_vault_file(path);
    if (!bytes.has_value()) return {};
    return members_of(bytes->view());
}

// A sealed payload as seal_in_place leaves it: the blob is the three in this order.
struct SealedParts {
    std::span<const unsigned char> nonce;
    std::span<const unsigned char> text;
    std::span<const unsigned char> tag;
    std::size_t size() const { return nonce.size() + text.size() + tag.size(); }
};

// The base64 of the parts' concatenation, written to `out`, which holds
// base64::encoded_size(parts.size()) characters: the nonce and the text's whole groups of three
// bytes encode on their own, and the text's last one or two bytes go with the tag.
void encode_parts(const SealedParts& parts, char* out) {
    static_assert(kNonceBytes % 3 == 0);
    base64::encode_to(parts.nonce, out);
    out += base64::encoded_size(parts.nonce.size());
    const std::size_t whole = parts.text.size() / 3 * 3;
    base64::encode_to(parts.text.first(whole), out);
    out += base64::encoded_size(whole);
    std::array<unsigned char, 2 + kTagBytes> last{};
    const std::size_t rest = parts.text.size() - whole;
    std::copy(parts.text.begin() + static_cast<std::ptrdiff_t>(whole), parts.text.end(), last.begin());
    std::copy(parts.tag.begin(), parts.tag.end(), last.begin() + static_cast<std::ptrdiff_t>(rest));
    base64::encode_to(std::span(last).first(rest + parts.tag.size()), out);
}

// The envelope as json::dump would write it (compact, keys in byte order), with the sealed
// payload's base64 written straight into its place in the one buffer.
Result<SecretBytes, json::Error> envelope_text(const json::Value& members, const SealedParts& sealed) {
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
    encode_parts(sealed, reinterpret_cast<char*>(text.data() + at));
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

    SecretBytes vault_json = TRY(serialize_vault_json(v));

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
    // copy of the whole payload, and sealed where the JSON lies, which leaves no plaintext behind
    // and needs no buffer for the blob.
    std::array<unsigned char, kNonceBytes> nonce{};
    std::array<unsigned char, kTagBytes> tag{};
    Result<void, CryptoError> sealed = fail(CryptoError::encryption_failed());
    json::Value& base = stored.members;
    if (v.version <= 3) {
        sealed = seal_in_place(vault_json.span(), master_key.bytes(), {}, nonce, tag);
        base.erase("format_version");
    } else {
        const hardening::SharedKey outer = derive_subkey(master_key.bytes(), label::kVaultOuter);
        const std::vector<unsigned char> aad = build_envelope_aad(label::kVaultEnvelopeAad, v.salt.view(), params);
        sealed = seal_in_place(vault_json.span(), outer->bytes(), aad, nonce, tag);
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

    auto text = envelope_text(base, SealedParts{nonce, vault_json.span(), tag});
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
