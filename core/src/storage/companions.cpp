/*
 * Searches the vault copies on disk for one that a typed passphrase opens. PassphraseKeys derives
 * and caches the master keys, opens_with_any tests one envelope file against them, and
 * find_copy_opening_with runs the caller's files first and then the kept copies by age. The base
 * snapshot has no salt to derive from, so it is tested with keys the envelopes have already
 * brought into the cache. That makes the order matter: it gets its turn by age and a second one at
 * the end, for keys derived after the first.
 */
#include "storage/companions.h"

#include <algorithm>
#include <system_error>

#include "byte_text.h"
#include "drive/paths.h"
#include "storage/base_snapshot.h"
#include "storage/envelope.h"
#include "storage/open.h"
#include "storage/seal.h"

namespace tarnwick::storage {

namespace {

namespace fs = std::filesystem;

// One file to try: an envelope copy, or the base snapshot (sealed under a subkey, no header).
struct Candidate {
    fs::path path;
    bool snapshot = false;
    fs::file_time_type written{};
};

// Writes opened only on success, and sets tried only once keys exist for the copy, so a file that
// fails earlier does not count as a test of the passphrase.
bool opens_with_any(const fs::path& path, std::span<const unsigned char> unlocking, PassphraseKeys& keys, bool& tried,
                    OpenedCopy& opened) {
    auto bytes = read_vault_file(path);
    if (!bytes.has_value()) return false;
    // The file that just failed would fail again and proves nothing. copy_opening_with passes an
    // empty span here, which only an empty file matches.
    if (bytes->size() == unlocking.size() && std::equal(bytes->begin(), bytes->end(), unlocking.begin())) return false;
    auto parsed = parse_envelope_view(bytes->span());
    if (!parsed.has_value()) return false;
    const EncryptedFileFormat& copy = parsed->members;
    auto format = copy.effective_format_version();
    auto kdf = copy.effective_kdf();
    const auto salt = parse_salt_text(copy.salt);
    if (!format.has_value() || !kdf.has_value() || !salt.has_value()) return false;
    const auto payload = decode_payload_b64(parsed->payload_b64());
    if (!payload.has_value()) return false;
    std::vector<unsigned char> aad;
    // From format 4 on, the header is authenticated along with the payload, so the same bytes must
    // be rebuilt from this copy's own members; older formats are opened with empty associated
    // data.
    if (*format >= 4) {
        auto built = vault_envelope_aad(copy, *kdf);
        if (!built.has_value()) return false;
        aad = std::move(built).value();
    }
    auto masters = keys.for_envelope(*salt, *kdf, *format);
    if (!masters.has_value()) return false;
    tried = true;
    // The payload is sealed under an outer key derived from the master key and the format, not
    // under the master key itself; it is the master key that is handed back.
    for (const hardening::SharedKey& master : *masters) {
        const hardening::SharedKey outer = vault_outer_key(master->bytes(), *format);
        if (open_blob(*payload, outer->bytes(), aad).has_value()) {
            opened = OpenedCopy{path.filename().string(), master, copy.salt, *kdf};
            return true;
        }
    }
    return false;
}

// The snapshot has no salt of its own: it opens only under the key of the vault's real salt and
// parameters, so every key derived so far is a candidate. `from` skips the keys tried before.
bool snapshot_opens_with_any(const fs::path& path, const std::vector<hardening::SharedKey>& masters, std::size_t from,
                             bool& tried, OpenedCopy& opened) {
    for (std::size_t i = from; i < masters.size(); ++i) {
        tried = true;
        if (base_snapshot_opens_with(*masters[i])) {
            opened = OpenedCopy{path.filename().string(), masters[i], std::nullopt, std::nullopt};
            return true;
        }
    }
    return false;
}

// Gathers the files that exist now, each with its write time. A missing directory ends the scan
// through ec instead of throwing, and whatever was added up to then is still returned.
std::vector<Candidate> kept_copies() {
    const fs::path dir = drive::data_dir();
    std::vector<Candidate> out;
    std::error_code ec;
    const auto add = [&](fs::path p, bool snapshot) {
        std::error_code time_ec;
        const fs::file_time_type written = fs::last_write_time(p, time_ec);
        if (time_ec) return;  // not there, or not even its metadata can be read
        out.push_back({std::move(p), snapshot, written});
    };
    for (std::string_view name :
         {drive::kLegacyBackupFile, drive::kPrechangeFile, drive::kPremigrateFile, drive::kPendingRemoteFile})
        add(dir / name, false);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(drive::kConflictBackupPrefix) || name.starts_with(drive::kLegacyCorruptPrefix))
            add(it->path(), false);
    }
    add(base_snapshot_path(), true);
    // Newest first: the copy most likely to hold the user's latest edits is the one to name.
    std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
        // Equal write times fall back to the path, because directory order is unspecified and the
        // copy named to the user should not vary between runs.
        if (a.written != b.written) return a.written > b.written;
        return a.path < b.path;
    });
    return out;
}

}  // namespace

// typed_ only views the caller's bytes, while nfc_ is an owned secret copy. The comparison runs
// once here, and key() and for_envelope() rely on its result.
PassphraseKeys::PassphraseKeys(std::span<const unsigned char> passphrase)
    : typed_(passphrase), nfc_(normalize_passphrase(byte_text::as_text(passphrase))) {
    nfc_differs_ = nfc_.view() != byte_text::as_text(passphrase);
}

Result<hardening::SharedKey, CryptoError> PassphraseKeys::key(const PreparedSalt& salt, const KdfParams& kdf,
                                                              bool nfc) {
    // For a plain ASCII passphrase nfc becomes false, so a format 4 and a format 3 envelope with
    // the same salt and parameters share one cache entry and cost one slow derivation.
    nfc = nfc && nfc_differs_;  // the same bytes give the same key
    for (const Derived& d : derived_) {
        if (d.nfc == nfc && d.kdf == kdf && d.salt == salt.text()) return d.key;
    }
    auto derived = derive_master_key(nfc ? nfc_.bytes() : typed_, salt, kdf);
    if (!derived.has_value()) return fail(derived.error());
    // Only successes are stored, so a failed derivation is attempted again on the next request.
    // Entries are appended and never reordered, which find_copy_opening_with needs for its index
    // into derived().
    derived_.push_back({std::string(salt.text()), kdf, nfc, *derived});
    return std::move(derived).value();
}

Result<std::vector<hardening::SharedKey>, CryptoError> PassphraseKeys::for_envelope(const PreparedSalt& salt,
                                                                                    const KdfParams& kdf,
                                                                                    std::uint32_t format) {
    std::vector<hardening::SharedKey> out;
    if (format >= 4) {
        out.push_back(TRY(key(salt, kdf, true)));
        return out;
    }
    // Older builds derived from whatever bytes the keyboard produced, so a vault made on a system
    // that composes differently is only reachable through the other spelling.
    out.push_back(TRY(key(salt, kdf, false)));
    // If é was typed as e plus a combining accent, this adds the key of the single composed
    // character after the key of the typed bytes. A failure of either derivation fails the whole
    // call.
    if (nfc_differs_) out.push_back(TRY(key(salt, kdf, true)));
    return out;
}

// Hands out shared handles in a new vector, so the caller's list does not change when later
// envelopes add keys.
std::vector<hardening::SharedKey> PassphraseKeys::derived() const {
    std::vector<hardening::SharedKey> out;
    out.reserve(derived_.size());
    for (const Derived& d : derived_) out.push_back(d.key);
    return out;
}

CopySearch find_copy_opening_with(PassphraseKeys& keys, std::span<const unsigned char> unlocking,
                                  std::span<const fs::path> first) {
    CopySearch result;
    OpenedCopy opened;
    // Moves the hit into the result; tried_any is already up to date there because the helpers set
    // it by reference.
    const auto found = [&] {
        result.opened = std::move(opened);
        return result;
    };
    for (const fs::path& p : first) {
        if (opens_with_any(p, unlocking, keys, result.tried_any, opened)) return found();
    }
    std::optional<fs::path> snapshot;
    std::size_t snapshot_tried = 0;
    for (const Candidate& c : kept_copies()) {
        if (c.snapshot) {
            snapshot = c.path;
            const std::vector<hardening::SharedKey> masters = keys.derived();
            if (snapshot_opens_with_any(c.path, masters, 0, result.tried_any, opened)) return found();
            // With two keys known at this point and a third derived for an older copy later, the
            // final pass starts at index 2 and tries only that third key.
            snapshot_tried = masters.size();
        } else if (opens_with_any(c.path, unlocking, keys, result.tried_any, opened)) {
            return found();
        }
    }
    // Keys derived for older copies after the snapshot's turn may be the vault's real ones.
    if (snapshot && snapshot_opens_with_any(*snapshot, keys.derived(), snapshot_tried, result.tried_any, opened))
        return found();
    return result;
}

// Passes no file to skip and drops the tried flag, so a wrong passphrase and an unreadable file
// both come back as none.
std::optional<OpenedCopy> copy_opening_with(PassphraseKeys& keys, const fs::path& path) {
    bool tried = false;
    OpenedCopy opened;
    if (!opens_with_any(path, {}, keys, tried, opened)) return std::nullopt;
    return opened;
}

std::string damaged_with_intact_copy_text(std::string_view copy) {
    return "Vault file is damaged; a backup copy opens with this passphrase: " + std::string(copy);
}

}  // namespace tarnwick::storage
