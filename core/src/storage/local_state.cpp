/*
 * Keeps a sealed record of the newest vault revision this device has seen, so that an older copy
 * can be recognised later. Each update reads the record, changes it and writes it back under one
 * mutex. The advance path only raises the recorded serial, version and costs while the vault stays
 * the same; the rebaseline path replaces them outright. Sync facts and the merge-ancestor snapshot
 * are recorded along the way, and is_last_synced_revision and merge_would_roll_back compare vaults
 * against the result.
 */
#include "storage/local_state.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

#include "byte_text.h"
#include "core/audit_log.h"
#include "core/paths.h"
#include "fsutil.h"
#include "storage/base_snapshot.h"
#include "storage/open.h"
#include "storage/seal.h"
#include "utf8.h"

namespace tarnwick::storage {

namespace {

using State = LocalVaultState;

// prior_salts is optional when read (missing means none) and left out while empty.
constexpr json::Field<State> omitted_when_empty(json::Field<State> f) {
    // The test looks at prior_salts whichever field is passed in, so this wrapper fits only that
    // member.
    f.omit = [](const State& in) { return in.prior_salts.empty(); };
    return f;
}

// One table drives both writing and reading, so a member added here is handled in both directions.
// A new member should be optional: records already on disk lack it, and a missing required one
// makes the whole record unreadable.
constexpr std::array<json::Field<State>, 13> kStateFields = {
    json::member<State, &State::vault_id>("vault_id", true),
    json::member<State, &State::max_serial>("max_serial", true),
    json::member<State, &State::format_version>("format_version", true),
    json::member<State, &State::kdf>("kdf", true),
    omitted_when_empty(json::member<State, &State::prior_salts>("prior_salts", false)),
    json::omitted_when_absent<State, &State::last_synced_etag>("last_synced_etag"),
    json::omitted_when_absent<State, &State::last_synced_serial>("last_synced_serial"),
    json::omitted_when_absent<State, &State::last_synced_salt>("last_synced_salt"),
    json::omitted_when_absent<State, &State::superseded_remote_etag>("superseded_remote_etag"),
    json::omitted_when_absent<State, &State::pre_upgrade_payload_sha256>("pre_upgrade_payload_sha256"),
    json::omitted_when_absent<State, &State::google_account_email>("google_account_email"),
    json::omitted_when_absent<State, &State::base_snapshot_serial>("base_snapshot_serial"),
    json::omitted_when_absent<State, &State::base_snapshot_sha256>("base_snapshot_sha256"),
};

constexpr std::string_view kStateWarning = "Could not update local anti-rollback state";

// Not recursive: a thread that already holds it through lock_file_mutex must not call the record
// or rebaseline functions, which lock it themselves.
std::mutex g_state_lock;

// The parameters the high-water costs are compared with: those the session derived with, else
// those the local file records, else the set a new vault gets.
KdfParams current_params() {
    if (auto session = storage::session_kdf_params()) return *session;
    if (auto local = read_local_kdf_params()) return *local;
    return KdfParams::recommended();
}

// A blank address counts as none, so the record never stores an e-mail made only of white space.
std::optional<vault::WipedText> trimmed_email(std::optional<std::string_view> email) {
    if (!email) return std::nullopt;
    const std::string_view t = utf8::trim_white_space(*email);
    if (t.empty()) return std::nullopt;
    return vault::WipedText(t);
}

std::optional<vault::WipedText> vault_email(const vault::Vault& v) {
    if (!v.google_account_email) return std::nullopt;
    return trimmed_email(v.google_account_email->view());
}

// False when there is no record, so a true result also tells the caller that the optional may be
// dereferenced.
bool same_vault(const std::optional<LocalVaultState>& state, const vault::WipedText& id) {
    return state.has_value() && state->vault_id == id;
}

// The three values describe one revision and are set together; is_last_synced_revision needs both
// the serial and the salt to recognise it.
void set_last_synced(LocalVaultState& s, const vault::Vault& v, std::string_view etag) {
    s.last_synced_etag = vault::WipedText(etag);
    s.last_synced_serial = v.serial_number;
    s.last_synced_salt = v.salt;
}

// Serial and hash are set or cleared as a pair. Passing no facts erases the earlier ones, so that
// they are not taken to describe the newly synced revision.
void set_snapshot(LocalVaultState& s, const std::optional<SnapshotFacts>& facts) {
    if (facts) {
        s.base_snapshot_serial = facts->serial;
        s.base_snapshot_sha256 = vault::WipedText(facts->sha256);
    } else {
        s.base_snapshot_serial.reset();
        s.base_snapshot_sha256.reset();
    }
}

// A snapshot whose write failed is simply not recorded: without facts no older file can pass as
// the merge ancestor.
std::optional<SnapshotFacts> snapshot_facts_of(const vault::Vault& v, const hardening::LockedKey& master_key) {
    auto written = write_base_snapshot(v, master_key);
    if (!written.has_value()) return std::nullopt;
    return *written;
}

// Best effort: a failed deletion is ignored, and the callers then write a record without snapshot
// facts.
void delete_base_snapshot_file() { (void)fsutil::secure_delete(base_snapshot_path()); }

template <class T>
Result<T, StorageError> warn_on_failure(Result<T, StorageError> r) {
    // Only adds an audit entry; the error still reaches the caller, who decides whether a stale
    // record matters.
    if (!r.has_value()) core::append_audit_log(core::kAuditWarn, kStateWarning, false);
    return r;
}

}  // namespace

void LocalVaultState::serialize(json::Writer& out) const { json::write_fields(out, kStateFields, *this); }

Result<SecretBytes, json::Error> LocalVaultState::to_json() const {
    json::Writer w;
    serialize(w);
    return std::move(w).finish();
}

Result<LocalVaultState, json::Error> parse_local_state(std::span<const unsigned char> bytes) {
    auto r = TRY(json::PullReader::open(byte_text::as_text(bytes)));
    LocalVaultState s;
    if (auto ok = json::read_fields(r, "LocalVaultState", kStateFields, s); !ok.has_value())
        return fail(std::move(ok.error()));
    return s;
}

// Hands ownership of the lock to the caller, who can then keep it across several steps.
std::unique_lock<std::mutex> lock_file_mutex() { return std::unique_lock<std::mutex>(g_state_lock); }

// A missing file, a blob that does not open under this key and text that does not parse all give
// none, so callers treat each of them as no record yet. It takes no lock; an update built on its
// result must already hold the mutex.
std::optional<LocalVaultState> read_local_state(const hardening::LockedKey& master_key) {
    if (!core::keeps_sync_state()) return std::nullopt;
    auto bytes = read_vault_file(core::local_state_path());
    if (!bytes.has_value()) return std::nullopt;
    // The label must match the one in write_local_state, or the record would be sealed under one
    // subkey and opened with another.
    const hardening::SharedKey key = derive_subkey(master_key.bytes(), label::kLocalState);
    auto plain = open_blob(bytes->span(), key->bytes());
    if (!plain.has_value()) return std::nullopt;
    auto state = parse_local_state(plain->span());
    if (!state.has_value()) return std::nullopt;
    return std::move(state).value();
}

Result<void, StorageError> write_local_state(const LocalVaultState& state, const hardening::LockedKey& master_key) {
    // Reports success without writing when no sync state is kept, so callers cannot take success
    // as proof that a file exists.
    if (!core::keeps_sync_state()) return {};
    auto text = state.to_json();
    if (!text.has_value()) return fail(StorageError::format("State serialization failed: " + text.error().message));
    const hardening::SharedKey key = derive_subkey(master_key.bytes(), label::kLocalState);
    auto blob = seal_blob(text->span(), key->bytes());
    if (!blob.has_value()) return fail(StorageError::from(blob.error()));
    if (auto written = fsutil::write_atomic(core::local_state_path(), *blob); !written.has_value())
        return fail(StorageError::from(std::move(written.error())));
    return {};
}

// Takes no lock itself: its callers here already hold the mutex, and locking again would deadlock.
// The snapshot facts are only meaningful together with an etag.
Result<LocalVaultState, StorageError> advance_local_state(const vault::Vault& v, const hardening::LockedKey& master_key,
                                                          std::optional<std::string_view> etag,
                                                          std::optional<SnapshotFacts> snapshot) {
    const KdfParams current = current_params();
    vault::WipedText id = v.effective_vault_id();
    std::optional<vault::WipedText> email = vault_email(v);
    std::optional<LocalVaultState> existing = read_local_state(master_key);

    LocalVaultState s;
    if (same_vault(existing, id)) {
        s = std::move(*existing);
        // The high-water marks never go down here: with 12 recorded, saving a vault at serial 10
        // leaves 12, while serial 13 raises it to 13.
        s.max_serial = std::max(s.max_serial, v.serial_number);
        s.format_version = std::max(s.format_version, v.version);
        s.kdf = KdfParams::max_of(s.kdf, current);
        // Without an etag this is a local save, and what was last synced stays as it was. With
        // one, the new sync replaces it, ends any superseded remote or pre-upgrade mark, and
        // clears the snapshot facts if none were given.
        if (etag) {
            set_last_synced(s, v, *etag);
            s.superseded_remote_etag.reset();
            s.pre_upgrade_payload_sha256.reset();
            set_snapshot(s, snapshot);
        }
        // A vault without an address does not erase the recorded one.
        if (email) s.google_account_email = std::move(email);
    } else {
        // No record, or one of another vault: nothing is carried over, and the marks start at this
        // vault's own values.
        s.vault_id = std::move(id);
        s.max_serial = v.serial_number;
        s.format_version = v.version;
        s.kdf = current;
        if (etag) set_last_synced(s, v, *etag);
        set_snapshot(s, snapshot);
        s.google_account_email = std::move(email);
    }
    if (auto written = write_local_state(s, master_key); !written.has_value()) return fail(std::move(written.error()));
    return s;
}

Result<LocalVaultState, StorageError> record_saved_revision(const vault::Vault& v,
                                                            const hardening::LockedKey& master_key) {
    const auto lock = lock_file_mutex();
    return warn_on_failure(advance_local_state(v, master_key, std::nullopt, std::nullopt));
}

Result<LocalVaultState, StorageError> record_synced_revision(const vault::Vault& v,
                                                             const hardening::LockedKey& master_key,
                                                             std::string_view etag) {
    const auto lock = lock_file_mutex();
    // An empty etag cannot identify a remote revision, so this is recorded like a local save and
    // no snapshot is written.
    if (etag.empty()) return warn_on_failure(advance_local_state(v, master_key, std::nullopt, std::nullopt));
    // Written while the lock is held, so no other update can come between the snapshot file and
    // the record that describes it.
    const std::optional<SnapshotFacts> facts = snapshot_facts_of(v, master_key);
    return warn_on_failure(advance_local_state(v, master_key, etag, facts));
}

namespace {
// A rebaseline marks the given vault as the new high-water mark outright, whatever was recorded.
Result<LocalVaultState, StorageError> write_rebaselined(LocalVaultState s, const vault::Vault& v, vault::WipedText id,
                                                        const KdfParams& current,
                                                        const hardening::LockedKey& master_key) {
    // Plain assignment instead of the maximum: with 12 recorded, a vault at serial 5 leaves 5,
    // where advance_local_state would keep 12.
    s.vault_id = std::move(id);
    s.max_serial = v.serial_number;
    s.format_version = v.version;
    s.kdf = current;
    if (auto written = write_local_state(s, master_key); !written.has_value()) return fail(std::move(written.error()));
    return s;
}
}  // namespace

Result<LocalVaultState, StorageError> rebaseline_local_state(const vault::Vault& v,
                                                             const hardening::LockedKey& master_key,
                                                             std::optional<std::string_view> etag) {
    const auto lock = lock_file_mutex();
    const KdfParams current = current_params();
    vault::WipedText id = v.effective_vault_id();
    std::optional<LocalVaultState> existing = read_local_state(master_key);
    const bool same = same_vault(existing, id);

    // Starting from an empty record drops the superseded etag and the pre-upgrade hash. Without a
    // usable etag the last-synced fields and snapshot facts stay absent as well.
    LocalVaultState s;
    if (same) s.prior_salts = std::move(existing->prior_salts);
    s.google_account_email = vault_email(v);
    // The vault's own address wins; the recorded one is a fallback and is taken only from a record
    // of the same vault.
    if (!s.google_account_email && same) s.google_account_email = std::move(existing->google_account_email);

    if (etag && !etag->empty()) {
        const std::optional<SnapshotFacts> facts = snapshot_facts_of(v, master_key);
        set_last_synced(s, v, *etag);
        set_snapshot(s, facts);
    } else {
        delete_base_snapshot_file();
    }
    return write_rebaselined(std::move(s), v, std::move(id), current, master_key);
}

Result<LocalVaultState, StorageError> rebaseline_local_state_without_snapshot(const vault::Vault& v,
                                                                              const hardening::LockedKey& master_key,
                                                                              std::string_view superseded_etag) {
    const auto lock = lock_file_mutex();
    // First, so that no outcome below can leave an ancestor of the overridden remote behind.
    delete_base_snapshot_file();
    const KdfParams current = current_params();
    vault::WipedText id = v.effective_vault_id();
    std::optional<LocalVaultState> existing = read_local_state(master_key);
    const bool same = same_vault(existing, id);

    // The last-synced fields are left absent on purpose, so is_last_synced_revision matches
    // nothing until the next sync is recorded. Unlike rebaseline_local_state, this path keeps the
    // pre-upgrade hash.
    LocalVaultState s;
    s.google_account_email = vault_email(v);
    if (same) {
        s.prior_salts = std::move(existing->prior_salts);
        s.pre_upgrade_payload_sha256 = std::move(existing->pre_upgrade_payload_sha256);
        if (!s.google_account_email) s.google_account_email = std::move(existing->google_account_email);
    }
    if (!superseded_etag.empty()) s.superseded_remote_etag = vault::WipedText(superseded_etag);
    return write_rebaselined(std::move(s), v, std::move(id), current, master_key);
}

Result<void, StorageError> record_account_email(const hardening::LockedKey& master_key,
                                                std::optional<std::string_view> email) {
    if (!core::keeps_sync_state()) return {};
    const std::optional<vault::WipedText> wanted = trimmed_email(email);
    const auto lock = lock_file_mutex();
    if (std::optional<LocalVaultState> s = read_local_state(master_key)) {
        // Skips a needless rewrite. If wanted is absent while an address is recorded, the
        // assignment below clears it.
        if (s->google_account_email == wanted) return {};
        s->google_account_email = wanted;
        return write_local_state(*s, master_key);
    }
    if (!wanted) return {};

    // No record yet: start one from the vault on disk, so that the e-mail is not the only thing it
    // knows.
    auto bytes = read_vault_file(core::local_vault_path());
    if (!bytes.has_value()) return fail(StorageError::from(std::move(bytes.error())));
    auto opened = open_vault_envelope(bytes->span(), master_key);
    if (!opened.has_value()) return fail(std::move(opened.error()));
    // This view points into opened, which has to stay alive until advance_local_state has copied
    // the etag.
    const std::optional<std::string_view> etag =
        opened->etag ? std::optional<std::string_view>(*opened->etag) : std::nullopt;
    // Called directly because the lock is already held. It passes no snapshot facts, so the new
    // record names no merge ancestor even when it has an etag.
    LocalVaultState s = TRY(advance_local_state(opened->vault, master_key, etag, std::nullopt));
    // The new record may already have taken this address from the vault; the second write happens
    // only when it differs.
    if (s.google_account_email == wanted) return {};
    s.google_account_email = wanted;
    return write_local_state(s, master_key);
}

std::optional<std::string> local_state_account_email(const hardening::LockedKey& master_key) {
    const std::optional<LocalVaultState> s = read_local_state(master_key);
    if (!s || !s->google_account_email) return std::nullopt;
    const std::string_view t = utf8::trim_white_space(s->google_account_email->view());
    if (t.empty()) return std::nullopt;
    // Copied out because the view points into s, which is destroyed on return.
    return std::string(t);
}

// Equal serials are not enough, since two different revisions can carry the same number; the salt
// must match too. Padding is trimmed on both sides so that "abcd==" and "abcd" compare equal, and
// an absent last-synced serial matches no vault.
bool is_last_synced_revision(const vault::Vault& v, const LocalVaultState& state) {
    return state.vault_id == v.effective_vault_id() && state.last_synced_serial == v.serial_number &&
           state.last_synced_salt.has_value() &&
           trim_salt_padding(state.last_synced_salt->view()) == trim_salt_padding(v.salt.view());
}

bool merge_would_roll_back(const vault::Vault& remote, std::uint64_t local_serial, std::uint32_t local_version,
                           const LocalVaultState& state) {
    // Serials of different vaults cannot be compared, so another vault is never reported as a
    // rollback here.
    if (!(remote.effective_vault_id() == state.vault_id)) return false;
    // The local side is checked first: with 12 recorded, a local vault at 11 is already behind,
    // however new the remote is.
    if (local_serial < state.max_serial) return true;
    if (local_version < state.format_version) return true;
    // The remote is measured against the last sync, not against max_serial. With 9 last synced and
    // 12 recorded, a remote at 10 is an ordinary divergence, while one at 8 has gone back.
    if (state.last_synced_serial && remote.serial_number < *state.last_synced_serial) return true;
    return remote.version < state.format_version;
}

}  // namespace tarnwick::storage
