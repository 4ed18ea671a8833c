/*
 * Re-keys an open vault to a new master key and keeps the old files recoverable until the new one
 * has been read back. The public entry points check or derive what they need and meet in
 * rekey_with_key, which builds a re-keyed copy in memory, copies the old vault file aside, saves,
 * verifies, and then either rolls back or moves the companion files to the new key. The caller's
 * vault and key are replaced only at the end, so the old key stays usable for each step that still
 * has to read old data. The key derivation parameters of the session are process-wide state,
 * switched before the save and put back on failure. The copy, verify and rollback helpers take
 * their paths and keys as arguments, so other re-writing operations can use them too.
 */
#include "storage/passphrase_change.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "biometric.h"
#include "byte_text.h"
#include "core/audit_log.h"
#include "core/paths.h"
#include "fsutil.h"
#include "path_text.h"
#include "storage/base_snapshot.h"
#include "storage/create.h"
#include "storage/local_state.h"
#include "storage/open.h"
#include "storage/pre_upgrade_key.h"
#include "storage/save.h"
#include "storage/seal.h"
#include "storage/token_cache_link.h"
#include "utf8.h"

namespace tarnwick::storage {

namespace {

constexpr std::string_view kRekeyedUnreadable = "Re-keyed envelope unreadable";

namespace fs = std::filesystem;

// Bounds the list that merge_prior_salts returns; the oldest salts fall off first.
constexpr std::size_t kMaxPriorSalts = 8;

// Both look at the entry itself: a link is never followed.
bool is_regular_entry(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    return !ec && fs::is_regular_file(st);
}

// Judges the name alone: the three fixed names must match exactly, while conflict and corrupt
// copies match on their prefix, whatever follows it.
bool is_stale_copy_name(std::string_view name) {
    return name == core::kLegacyBackupFile || name == core::kPrechangeFile || name == core::kPremigrateFile ||
           name.starts_with(core::kConflictBackupPrefix) || name.starts_with(core::kLegacyCorruptPrefix);
}

// Guards g_hook, which may be set on one thread while a re-key runs on another.
std::mutex g_rekey_hook_mutex;
std::function<void(testing::RekeyStage)> g_hook;

// The record written under the new key after a successful re-key.
LocalVaultState rekeyed_state(const vault::Vault& rekeyed, const std::optional<LocalVaultState>& old_state,
                              const KdfParams& params_after, std::string_view old_salt) {
    // Builds the record from the re-keyed vault and what the old key could still read. If
    // old_state is absent or belongs to another vault id, the synced fields keep their defaults
    // and the history starts with the old salt alone.
    LocalVaultState s;
    s.vault_id = rekeyed.effective_vault_id();
    const bool same = old_state.has_value() && old_state->vault_id == s.vault_id;
    std::vector<vault::WipedText> earlier;
    if (same) {
        // The marks never move backwards: with a recorded serial of 12 and a vault at 9, the
        // record stays at 12.
        s.max_serial = std::max(old_state->max_serial, rekeyed.serial_number);
        s.format_version = std::max(old_state->format_version, rekeyed.version);
        s.kdf = KdfParams::max_of(old_state->kdf, params_after);
        s.last_synced_etag = old_state->last_synced_etag;
        s.last_synced_serial = old_state->last_synced_serial;
        s.last_synced_salt = old_state->last_synced_salt;
        s.superseded_remote_etag = old_state->superseded_remote_etag;
        earlier = old_state->prior_salts;
    } else {
        s.max_serial = rekeyed.serial_number;
        s.format_version = rekeyed.version;
        s.kdf = params_after;
    }
    // The salt being replaced joins the history, after the earlier ones. The caller must therefore
    // pass the salt from before the re-key, not the one in rekeyed.
    const vault::WipedText old_salt_text(old_salt);
    s.prior_salts = merge_prior_salts(earlier, std::span(&old_salt_text, 1));
    // The address in the vault wins. The recorded one is a fallback, and only for the same vault
    // id, so that an address never passes from one vault to another.
    if (auto email = account_email_of(rekeyed))
        s.google_account_email = vault::WipedText(*email);
    else if (same)
        s.google_account_email = old_state->google_account_email;
    return s;
}

}  // namespace

namespace testing {

void set_rekey_hook(std::function<void(RekeyStage)> hook) {
    std::lock_guard lock(g_rekey_hook_mutex);
    g_hook = std::move(hook);
}

void run_rekey_hook(RekeyStage stage) {
    // The hook is copied under the lock and called after it is released, so a hook may itself call
    // set_rekey_hook without deadlocking on the non-recursive mutex. An unset hook is skipped.
    std::function<void(RekeyStage)> hook;
    {
        std::lock_guard lock(g_rekey_hook_mutex);
        hook = g_hook;
    }
    if (hook) hook(stage);
}

}  // namespace testing

std::filesystem::path prechange_backup_path() { return core::data_dir() / core::kPrechangeFile; }

std::optional<std::string> account_email_of(const vault::Vault& v) {
    if (!v.google_account_email) return std::nullopt;
    // The view points into the vault's own text, so the result is returned as a separate string.
    const std::string_view t = utf8::trim_white_space(v.google_account_email->view());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::vector<vault::WipedText> merge_prior_salts(std::span<const vault::WipedText> first,
                                                std::span<const vault::WipedText> second) {
    std::vector<vault::WipedText> out;
    // The search is linear, which suits a list this short. A salt seen again keeps its first place
    // and is not moved to the end.
    auto add = [&out](const vault::WipedText& salt) {
        if (std::find(out.begin(), out.end(), salt) == out.end()) out.push_back(salt);
    };
    for (const vault::WipedText& salt : first) add(salt);
    for (const vault::WipedText& salt : second) add(salt);
    // Trims from the front, after duplicates are gone. With eight earlier salts s1 to s8 and a new
    // s9, out holds nine, one is erased, and s2 to s9 remain.
    if (out.size() > kMaxPriorSalts) out.erase(out.begin(), out.end() - kMaxPriorSalts);
    return out;
}

std::vector<EntryPassword> collect_entry_passwords(const vault::Folder& folder, const hardening::LockedKey& entry_key) {
    std::vector<EntryPassword> out;
    // The order is that of all_entries, and entry_lists_match relies on it. An entry that does not
    // open still takes its place in the list, without a password.
    for (const vault::PasswordEntry* e : folder.all_entries()) out.push_back({e->id, e->decrypt_password(entry_key)});
    return out;
}

// Compares position by position, so the same entries in another order do not match. Two entries
// that both failed to open count as equal.
bool entry_lists_match(const std::vector<EntryPassword>& a, const std::vector<EntryPassword>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].id != b[i].id) return false;
        // Once this line has passed, a password in a means there is one in b, which the
        // dereference on the next line depends on.
        if (a[i].password.has_value() != b[i].password.has_value()) return false;
        if (a[i].password && !(*a[i].password == *b[i].password)) return false;
    }
    return true;
}

Result<RekeyRollback, StorageError> copy_aside(const RekeyPaths& paths, const KdfParams& params_before) {
    // Starts with no vault copy and the state unknown, so a restore from a record that was never
    // filled in would only reset the session parameters.
    RekeyRollback record{paths, std::nullopt, false, std::nullopt, params_before};
    // If there is no regular file at the vault path, no backup is written and vault_copy stays
    // empty, which makes restore_from_copy leave that path alone.
    if (is_regular_entry(paths.vault)) {
        auto bytes = read_vault_file(paths.vault);
        if (!bytes.has_value()) return fail(StorageError::from(std::move(bytes.error())));
        // The backup must be on disk before the caller saves anything. The same bytes are then
        // kept in the record, so a restore does not have to read the backup file.
        if (auto written = fsutil::write_atomic(paths.backup, bytes->span()); !written.has_value())
            return fail(StorageError::from(std::move(written.error())));
        record.vault_copy = std::move(bytes).value();
    }
    // There are three outcomes: bytes were read, the file was absent, or it could not be read. The
    // last leaves state_known false and is not an error here.
    auto state = read_vault_file(core::local_state_path());
    if (state.has_value()) {
        record.state_known = true;
        record.state_copy = std::move(state).value();
    } else if (state.error().kind == fsutil::IoErrorKind::NotFound) {
        record.state_known = true;
    }
    return record;
}

void restore_from_copy(const RekeyRollback& record) {
    if (record.vault_copy) (void)fsutil::write_atomic(record.paths.vault, record.vault_copy->span());
    // A known state with no bytes means there was no file before, so one created by the save is
    // removed. An unknown state is left as it is, because deleting it could destroy a record that
    // merely could not be read.
    if (record.state_known) {
        if (record.state_copy)
            (void)fsutil::write_atomic(core::local_state_path(), record.state_copy->span());
        else
            (void)fsutil::secure_delete(core::local_state_path());
    }
    // Has to match the restored file: the session goes on with the old key, which was derived
    // under these parameters.
    remember_session_kdf(record.params_before);
}

void rollback_passphrase_change(const RekeyRollback& record, std::string_view reason) {
    // The restore comes before the deletion, so the copy on disk is still there while the vault
    // file is being rewritten.
    restore_from_copy(record);
    (void)fsutil::secure_delete(record.paths.backup);
    core::append_audit_log(core::kAuditWarn, "Passphrase change rolled back: " + std::string(reason), false);
}

Result<bool, StorageError> verify_rekeyed_contents(const RekeyPaths& paths, const hardening::LockedKey& new_key,
                                                   const KdfParams& new_params,
                                                   std::optional<std::string_view> new_salt, const vault::Vault& before,
                                                   const hardening::LockedKey& old_entry_key,
                                                   std::string_view unreadable_text) {
    // An error means the file could not be read, opened or parsed; false means it opened but
    // differs from what was asked for. Callers have to treat both as failure.
    auto bytes = read_vault_file(paths.vault);
    if (!bytes.has_value()) return fail(StorageError::from(std::move(bytes.error())));
    const OpenedVault reopened = TRY(open_vault_envelope(bytes->span(), new_key));
    auto envelope = parse_envelope(bytes->span());
    if (!envelope.has_value()) return fail(StorageError::format(std::string(unreadable_text)));
    auto params = envelope->effective_kdf();
    if (!params.has_value()) return fail(StorageError::from(params.error()));
    // The recorded parameters must be exactly these. A later unlock derives its key from what the
    // file says, so even stronger values would give a different key.
    if (!(*params == new_params)) return false;
    if (envelope->format_version != 4u) return false;
    // Padding is trimmed on both sides, so two spellings of a salt that differ only there count as
    // equal.
    if (new_salt.has_value() && trim_salt_padding(envelope->salt) != trim_salt_padding(*new_salt)) return false;
    // Entry passwords are sealed under a subkey, not the master key. The lists are therefore
    // opened with different subkeys, and before must still be the vault from before the re-key,
    // with its entries sealed under old_entry_key.
    const hardening::SharedKey reopened_entry_key = reopened.vault.entry_key(new_key);
    return entry_lists_match(collect_entry_passwords(before.root, old_entry_key),
                             collect_entry_passwords(reopened.vault.root, *reopened_entry_key));
}

Result<bool, StorageError> verify_rekeyed_file(const RekeyPaths& paths, const hardening::LockedKey& new_key,
                                               const KdfParams& new_params, std::string_view new_salt,
                                               std::string_view new_passphrase, const vault::Vault& before,
                                               const hardening::LockedKey& old_entry_key) {
    // Runs first because it settles the file's salt and parameters. A mismatch returns before the
    // passphrase is derived again.
    if (!TRY(verify_rekeyed_contents(paths, new_key, new_params, new_salt, before, old_entry_key, kRekeyedUnreadable)))
        return false;
    // The file records exactly this salt and these parameters, so they are what the passphrase is
    // derived under.
    const std::optional<PreparedSalt> salt = parse_salt_text(new_salt);
    if (!salt) return fail(StorageError::format("Re-keyed salt unreadable"));
    auto derived = derive_master_key_normalized(new_passphrase, *salt, new_params);
    if (!derived.has_value()) return fail(StorageError::from(derived.error()));
    return hardening::keys_equal(**derived, new_key);
}

PurgeCounts purge_old_key_backups() {
    const fs::path dir = core::local_vault_path().parent_path();
    // Handles leftovers of interrupted writes for these file names; the loop below deals with
    // finished copies.
    fsutil::remove_stale_temp_files(dir, {std::string(core::kLocalVaultFile), std::string(core::kTokenCacheFile),
                                          std::string(core::kLocalStateFile), std::string(core::kBaseSnapshotFile),
                                          std::string(core::kPendingRemoteFile), std::string(core::kPrechangeFile),
                                          std::string(core::kPremigrateFile), std::string(core::kLegacyBackupFile)});
    std::error_code ec;
    std::vector<fs::path> stale;
    // Paths are gathered first and deleted afterwards, since the standard leaves open whether an
    // iterator notices entries removed while it is running. Passing ec to the constructor and to
    // increment keeps listing errors from throwing.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_text::to_utf8(it->path().filename());
        if (utf8::is_valid(name) && is_stale_copy_name(name)) stale.push_back(it->path());
    }
    // A listing error ends the purge before any gathered path is deleted, and both counts are
    // zero.
    if (ec) return {};
    PurgeCounts counts;
    for (const fs::path& p : stale) {
        const bool deleted = fsutil::secure_delete(p).has_value();
        // A copy counts as removed only when the deletion succeeded and the entry is really gone;
        // anything else is reported as failed.
        if (deleted && !fsutil::entry_exists(p))
            ++counts.removed;
        else
            ++counts.failed;
    }
    return counts;
}

Result<RekeyedCopy, StorageError> rekeyed_copy(const vault::Vault& v, const hardening::LockedKey& session_key,
                                               std::string_view passphrase, std::string_view salt_text,
                                               const KdfParams& params) {
    // Only turns the passphrase into a key; the overload below does the re-keying. The salt is
    // parsed first, so malformed text is refused before the derivation runs.
    const std::optional<PreparedSalt> prepared = parse_salt_text(salt_text);
    if (!prepared) return fail(StorageError::format("Invalid salt string in vault"));
    auto derived = derive_master_key_normalized(passphrase, *prepared, params);
    if (!derived.has_value()) return fail(StorageError::from(derived.error()));
    return rekeyed_copy(v, session_key, std::move(derived).value(), salt_text);
}

Result<RekeyedCopy, StorageError> rekeyed_copy(const vault::Vault& v, const hardening::LockedKey& session_key,
                                               hardening::SharedKey new_key, std::string_view salt_text) {
    // Copies the whole vault, so v keeps its old sealed passwords. The old entry subkey is kept in
    // the result because the read-back needs it to open the entries in v.
    RekeyedCopy out{v, std::move(new_key), v.entry_key(session_key), 0};
    // Uses out.key, since new_key has just been moved from.
    const hardening::SharedKey new_entry_key = derive_subkey(out.key->bytes(), label::kEntryPassword);
    if (auto done = rewrap_entry_passwords(out.vault.root, *out.old_entry_key, *new_entry_key, out.unopened);
        !done.has_value())
        return fail(std::move(done.error()));
    // Swapping this with the salt assignment would give a vault without a stored id a new
    // identity. rekeyed_state would then find no matching old record and drop its serial marks and
    // salt history.
    if (out.vault.vault_id.empty()) out.vault.vault_id = out.vault.effective_vault_id();
    out.vault.salt = salt_text;
    // Only ever raises the version: a vault at 2 becomes 4. This also ends the as-typed passphrase
    // fallback in derive_passphrase_change, which applies up to version 3.
    if (out.vault.version < 4) out.vault.version = 4;
    return out;
}

namespace {

// rekey_vault from its step 2 on. With the passphrase, the read-back derives it once more and
// compares; without it, the key is the one derived for the salt and parameters the file records.
Result<PassphraseChangeResult, StorageError> rekey_with_key(hardening::SharedKey derived,
                                                            std::optional<std::string_view> new_passphrase,
                                                            vault::Vault& session_vault,
                                                            hardening::SharedKey& session_key,
                                                            const KdfParams& params_before,
                                                            const KdfParams& params_after, std::string new_salt) {
    // All changes go to this copy, so an early return leaves the session vault and key as the
    // caller had them.
    RekeyedCopy copy = TRY(rekeyed_copy(session_vault, *session_key, std::move(derived), new_salt));
    // Decided before any file is touched. An unopened entry is still sealed under the old entry
    // key and would be lost once that key is replaced.
    if (copy.unopened > 0)
        return fail(StorageError::format("Some entries cannot be decrypted; refusing to change the passphrase"));
    vault::Vault& rekeyed = copy.vault;
    hardening::SharedKey& new_key = copy.key;
    const hardening::SharedKey& old_entry_key = copy.old_entry_key;
    rekeyed.touch();

    const RekeyPaths paths{core::local_vault_path(), prechange_backup_path()};
    const RekeyRollback record = TRY(copy_aside(paths, params_before));
    // Must be read before the save, which rewrites local_state.enc under the new key. After that
    // the old key no longer opens it and the marks could not be carried over.
    const std::optional<LocalVaultState> old_state = read_local_state(*session_key);
    // save_vault_envelope is given no parameters, yet the read-back requires the file to record
    // params_after, so the session value is switched first. Both failure paths below restore it
    // through the rollback.
    remember_session_kdf(params_after);

    testing::run_rekey_hook(testing::RekeyStage::BeforeSave);
    if (auto saved = save_vault_envelope(rekeyed, *new_key); !saved.has_value()) {
        rollback_passphrase_change(record, "write failed");
        return fail(std::move(saved.error()));
    }
    testing::run_rekey_hook(testing::RekeyStage::AfterSave);
    // session_vault still holds the old entries here and serves as the reference. Without a
    // passphrase the second derivation is skipped, and the file is checked only against the key,
    // salt and parameters.
    auto verified = new_passphrase ? verify_rekeyed_file(paths, *new_key, params_after, new_salt, *new_passphrase,
                                                         session_vault, *old_entry_key)
                                   : verify_rekeyed_contents(paths, *new_key, params_after, new_salt, session_vault,
                                                             *old_entry_key, kRekeyedUnreadable);
    // An error and a plain mismatch end alike: the old files are put back and the caller gets one
    // general error.
    if (!verified.has_value() || !*verified) {
        rollback_passphrase_change(record, "verification failed");
        return fail(StorageError::format("Passphrase change verification failed"));
    }

    {
        // Past this point the new vault file has been verified and there is no rollback. A state
        // record that cannot be written is logged and the change still succeeds.
        const auto lock = lock_file_mutex();
        const LocalVaultState state = rekeyed_state(rekeyed, old_state, params_after, session_vault.salt.view());
        if (!write_local_state(state, *new_key).has_value())
            core::append_audit_log(core::kAuditWarn, "Could not update local anti-rollback state", false);
    }
    // This call and the next need both keys, so they must come before session_key is overwritten
    // at the end.
    rekey_base_snapshot(*session_key, *new_key, new_salt, old_state);
    rekey_linked_token_cache(*session_key, *new_key, params_after, new_salt);
    // Clearing the earlier key and turning biometrics off wait until the read-back has passed, so
    // a change that was rolled back leaves both as they were.
    clear_pre_upgrade_key();
    biometric::disable();
    // This also deletes the .prechange copy made by copy_aside, which is why it must not run
    // before verification.
    const PurgeCounts purged = purge_old_key_backups();
    core::append_audit_log(core::kAuditSecurity, "Master passphrase changed; vault re-keyed under a new salt", false);

    // The last step, once nothing needs the old salt or key any more. rekeyed and new_key refer to
    // members of copy, which are moved out here.
    session_vault = std::move(rekeyed);
    session_key = std::move(new_key);
    return PassphraseChangeResult{std::move(new_salt), purged.removed, purged.failed};
}

}  // namespace

Result<void, StorageError> check_passphrase_change(std::span<const unsigned char> current_passphrase,
                                                   std::span<const unsigned char> new_passphrase) {
    if (!core::vault_location_writable()) return fail(StorageError::read_only_location());
    if (fsutil::entry_exists(core::pending_remote_path())) return fail(StorageError::pending_sync_decision());
    if (auto policy = check_passphrase_policy(new_passphrase); !policy.has_value())
        return fail(std::move(policy.error()));
    const std::string_view current = byte_text::as_text(current_passphrase);
    const std::string_view replacement = byte_text::as_text(new_passphrase);
    // Both texts must be valid before they are normalized and compared below.
    if (!utf8::is_valid(current) || !utf8::is_valid(replacement))
        return fail(StorageError::format("Invalid UTF-8 passphrase"));
    // The same text can be typed as different bytes: é may be one code point (U+00E9) or e
    // followed by U+0301. The bytes differ, but both normalize to the same text and would count as
    // no change.
    if (current == replacement || normalize_passphrase(current) == normalize_passphrase(replacement))
        return fail(StorageError::same_passphrase());
    return {};
}

Result<PassphraseChangePlan, StorageError> plan_passphrase_change(const vault::Vault& session_vault) {
    // The parameters are looked up in order: those remembered for this session, those in the local
    // file, then the legacy set. They have to be the ones the session key was derived under, or
    // the current passphrase will not be confirmed.
    std::optional<KdfParams> session = storage::session_kdf_params();
    if (!session) session = read_local_kdf_params();
    const KdfParams before = session.value_or(KdfParams::legacy());
    if (!parse_salt_text(session_vault.salt.view())) return fail(StorageError::format("Invalid salt string in vault"));
    // Taking the maximum with the current parameters means a change never weakens a vault already
    // set above the recommendation. The plan holds its own copies of the salts, so the derivation
    // does not need the session vault.
    return PassphraseChangePlan{before, KdfParams::max_of(KdfParams::recommended(), before),
                                std::string(session_vault.salt.view()), session_vault.version, generate_salt()};
}

Result<hardening::SharedKey, StorageError> derive_passphrase_change(std::span<const unsigned char> current_passphrase,
                                                                    std::span<const unsigned char> new_passphrase,
                                                                    const PassphraseChangePlan& plan,
                                                                    const hardening::LockedKey& session_key) {
    const std::optional<PreparedSalt> salt = parse_salt_text(plan.vault_salt);
    if (!salt) return fail(StorageError::format("Invalid salt string in vault"));
    // Not through the failed-attempt counter: the vault is already open, so a slip here is not a
    // guess at a locked vault.
    auto confirm = derive_master_key_normalized(byte_text::as_text(current_passphrase), *salt, plan.before);
    if (!confirm.has_value()) return fail(StorageError::from(confirm.error()));
    bool matches = hardening::keys_equal(**confirm, session_key);
    // For a version 3 vault keyed from decomposed text, the normalized form gives another key and
    // the typed bytes are tried next. A version 4 vault goes straight to the refusal.
    if (!matches && plan.vault_version <= 3) {
        // Vaults of version 3 and below may have been keyed from the bytes as typed.
        auto typed = derive_master_key(current_passphrase, *salt, plan.before);
        if (!typed.has_value()) return fail(StorageError::from(typed.error()));
        matches = hardening::keys_equal(**typed, session_key);
    }
    if (!matches) return fail(StorageError::wrong_passphrase());

    // Reached only once the current passphrase is confirmed. The new key always comes from the
    // normalized text, so it needs no as-typed fallback later.
    const std::optional<PreparedSalt> fresh = parse_salt_text(plan.new_salt);
    if (!fresh) return fail(StorageError::format("Invalid salt string in vault"));
    auto derived = derive_master_key_normalized(byte_text::as_text(new_passphrase), *fresh, plan.after);
    if (!derived.has_value()) return fail(StorageError::from(derived.error()));
    return std::move(derived).value();
}

Result<PassphraseChangeResult, StorageError> change_master_passphrase(std::span<const unsigned char> current_passphrase,
                                                                      std::span<const unsigned char> new_passphrase,
                                                                      vault::Vault& session_vault,
                                                                      hardening::SharedKey& session_key) {
    if (auto refused = check_passphrase_change(current_passphrase, new_passphrase); !refused.has_value())
        return fail(std::move(refused.error()));
    const PassphraseChangePlan plan = TRY(plan_passphrase_change(session_vault));
    // Runs on the calling thread, so this call blocks for the derivations of both passphrases.
    hardening::SharedKey new_key =
        TRY(derive_passphrase_change(current_passphrase, new_passphrase, plan, *session_key));
    // Passing the passphrase on makes the read-back derive the new key once more from what the
    // file records.
    auto changed = rekey_with_key(std::move(new_key), byte_text::as_text(new_passphrase), session_vault, session_key,
                                  plan.before, plan.after, plan.new_salt);
    // Covers refusals inside rekey_with_key that come before its rollback can apply, such as an
    // entry that cannot be decrypted. After a rollback it sets the same value again.
    if (!changed.has_value()) remember_session_kdf(plan.before);
    return changed;
}

Result<PassphraseChangeResult, StorageError> apply_passphrase_change(hardening::SharedKey new_key,
                                                                     const PassphraseChangePlan& plan,
                                                                     vault::Vault& session_vault,
                                                                     hardening::SharedKey& session_key) {
    if (!core::vault_location_writable()) return fail(StorageError::read_only_location());
    if (fsutil::entry_exists(core::pending_remote_path())) return fail(StorageError::pending_sync_decision());
    // Catches a session vault that was re-keyed or replaced during the derivation. The plan's old
    // parameters and its confirmation of the current passphrase belong to the earlier salt.
    if (session_vault.salt.view() != plan.vault_salt) return fail(StorageError::session_superseded());
    // No passphrase is available at this step, so the read-back relies on new_key having been
    // derived under this plan's salt and parameters.
    auto changed = rekey_with_key(std::move(new_key), std::nullopt, session_vault, session_key, plan.before, plan.after,
                                  plan.new_salt);
    if (!changed.has_value()) remember_session_kdf(plan.before);
    return changed;
}

Result<PassphraseChangeResult, StorageError> rekey_vault(std::string_view new_passphrase, vault::Vault& session_vault,
                                                         hardening::SharedKey& session_key,
                                                         const KdfParams& params_before, const KdfParams& params_after,
                                                         std::string new_salt) {
    // Asks none of the questions in check_passphrase_change, so the caller must have settled
    // policy, location and any pending sync decision. A bad salt or failed derivation returns
    // before a file or the session parameters change.
    const std::optional<PreparedSalt> prepared = parse_salt_text(new_salt);
    if (!prepared) return fail(StorageError::format("Invalid salt string in vault"));
    auto derived = derive_master_key_normalized(new_passphrase, *prepared, params_after);
    if (!derived.has_value()) return fail(StorageError::from(derived.error()));
    return rekey_with_key(std::move(derived).value(), new_passphrase, session_vault, session_key, params_before,
                          params_after, std::move(new_salt));
}

}  // namespace tarnwick::storage
