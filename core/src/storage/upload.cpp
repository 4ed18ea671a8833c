/*
 * Seals a vault into its envelope, writes it to the local file, uploads it to Drive and then
 * settles the local bookkeeping. One JSON object yields two texts: the local one carries the
 * unsynced mark and any ETag, the uploaded one neither. After the transfer the file is compared
 * with the bytes written before it, which shows whether a newer save has landed meanwhile.
 * Generation counters read before a transfer are compared after it, so a result from an ended
 * session is not recorded. The rollback functions settle a pending remote copy by installing it or
 * by keeping the local vault.
 */
#include "storage/upload.h"

// g++ 12 pairs asio's awaitable frame operator new with the wrong delete when it inlines a
// coroutine's allocation (a false positive: both go through asio's own frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <mutex>

#include "byte_text.h"
#include "core/audit_log.h"
#include "core/sync_state.h"
#include "drive/files.h"
#include "drive/paths.h"
#include "drive/token_cache.h"
#include "fsutil.h"
#include "json.h"
#include "storage/envelope.h"
#include "storage/local_state.h"
#include "storage/open.h"
#include "storage/pre_upgrade_key.h"
#include "storage/remote_copies.h"
#include "storage/save.h"
#include "utf8.h"

namespace tarnwick::storage {
namespace {

// Guards g_after_upload_hook, which the setter and the runner may touch from different threads.
std::mutex g_upload_hook_mutex;
std::function<void()> g_after_upload_hook;

// The hook is copied under the mutex and called after its release, so a hook may call
// set_after_upload_hook itself without deadlocking.
void run_after_upload_hook() {
    std::function<void()> hook;
    {
        std::lock_guard guard(g_upload_hook_mutex);
        hook = g_after_upload_hook;
    }
    if (hook) hook();
}

// The serial number decides and the time only breaks a tie: serial 7 is older than 8 whatever the
// times say. Two equal revisions are not older either way, so uploading the same revision again is
// accepted.
bool is_older(const vault::Vault& uploaded, const vault::Vault& local) {
    return uploaded.serial_number < local.serial_number ||
           (uploaded.serial_number == local.serial_number && uploaded.updated_at < local.updated_at);
}

Result<void, fsutil::IoError> write_text(const std::filesystem::path& path, std::string_view text) {
    return fsutil::write_atomic(path, byte_text::as_bytes(text));
}

// The envelope record kept as a JSON object, and what the preparation learnt about the file.
struct Prepared {
    // Starts as an empty object, so a first save without a local file can set its members the same
    // way.
    json::Value base = json::Value(json::Value::value_t::object);
    // Empty when there was no local file; write_local then falls back to the session's or the
    // recommended parameters.
    std::optional<KdfParams> params;
};

// Decides whether the local file may be overwritten by v, and collects what the new envelope takes
// over from it.
Result<Prepared, StorageError> read_local_base(const vault::Vault& v, const hardening::LockedKey& key) {
    Prepared out;
    auto bytes = read_vault_file(drive::local_vault_path());
    if (!bytes.has_value()) {
        // A missing file means a first write, so the defaults are returned; any other read error
        // stops the upload.
        if (bytes.error().kind == fsutil::IoErrorKind::NotFound) return out;
        return fail(StorageError::from(std::move(bytes.error())));
    }
    // The file must open with the key that will seal the new payload, otherwise content under
    // another key would be overwritten.
    auto opened = open_vault_envelope(bytes->span(), key);
    if (!opened.has_value()) return fail(StorageError::format("Local vault key or format changed before upload"));
    const vault::Vault& local = opened->vault;
    // With serial 9 in the file and 8 in v the upload stops here, before anything is written.
    if (local.effective_vault_id() != v.effective_vault_id() || is_older(v, local)) {
        return fail(StorageError::format("Local vault has already advanced to a newer revision"));
    }
    auto record = parse_envelope(bytes->span());
    if (!record.has_value()) return fail(StorageError::format("Corrupted format: " + record.error().message));
    auto params = record->effective_kdf();
    if (!params.has_value()) return fail(StorageError::from(params.error()));
    out.params = std::move(*params);
    // Parsed again as plain JSON, so that members write_local does not set are carried over into
    // the new file.
    auto value = json::parse(bytes->span());
    if (value.has_value() && value->is_object()) out.base = std::move(*value);
    return out;
}

struct Written {
    // The local form, unsynced mark included; upload_local_vault edits it into the synced form
    // after the transfer.
    json::Value base;
    SecretBytes local_text;   // what step 9 wrote
    SecretBytes upload_text;  // the bytes for Drive
};

// Steps 4 to 11: the local write and the upload bytes.
Result<Written, StorageError> write_local(const vault::Vault& v, const hardening::LockedKey& key,
                                          std::span<const unsigned char> vault_json, std::string_view expected) {
    // Comes first, so a refused local file is neither sealed over nor replaced.
    Prepared prepared = TRY(read_local_base(v, key));
    const KdfParams params = kdf_or_session_default(prepared.params);
    {
        // The text is thrown away: this pass only catches parameters that cannot be serialised
        // before a payload is sealed with them.
        json::Writer probe;
        params.serialize(probe);
        if (auto kdf_text = std::move(probe).finish(); !kdf_text.has_value()) {
            return fail(StorageError::format("KDF serialization failed: " + kdf_text.error().message));
        }
    }
    const SealedPayload sealed = TRY(seal_vault_payload(vault_json, key, v.salt.view(), params, v.version));

    json::Value& base = prepared.base;
    if (sealed.format_version.has_value()) {
        base["format_version"] = *sealed.format_version;
    } else {
        // A version left from the previous file would describe a payload that is being replaced.
        base.erase("format_version");
    }
    // Salt, payload and KDF parameters describe one sealed payload and have to change together.
    base["salt"] = json::string_value(v.salt.view());
    base["payload_b64"] = json::string_value(sealed.payload_b64);
    base["kdf"] = params.to_value();
    // Marked even in portable mode: until the bookkeeping runs, nothing says Drive has it.
    base["unsynced_changes"] = true;
    const std::string_view trimmed = utf8::trim_white_space(expected);
    // An empty tag or "*" names no particular revision, so a tag already in the file is then kept.
    if (!trimmed.empty() && trimmed != "*") base["etag"] = json::string_value(expected);

    auto text = json::dump(base);
    if (!text.has_value()) return fail(StorageError::format("Wrapper serialization failed: " + text.error().message));
    // Checked before the write, so an envelope over the limit leaves the previous file in place.
    if (auto fits = check_saved_envelope_size(text->size()); !fits.has_value()) return fail(std::move(fits.error()));
    // Local first, Drive second: if the transfer fails, the new content is already on disk and
    // marked as unsynced.
    if (auto written = fsutil::write_atomic(drive::local_vault_path(), text->span()); !written.has_value()) {
        return fail(StorageError::from(std::move(written.error())));
    }
    (void)record_saved_revision(v, key);

    // A copy, because base must keep the three members removed here; they describe this device's
    // sync state and do not belong in the cloud file.
    json::Value upload = base;
    upload.erase("unsynced_changes");
    upload.erase("hide_portable_warning");
    upload.erase("etag");
    auto upload_text = json::dump(upload);
    if (!upload_text.has_value()) {
        return fail(StorageError::format("Wrapper serialization failed: " + upload_text.error().message));
    }
    return Written{std::move(base), std::move(*text), std::move(*upload_text)};
}

// Step 17: a newer save landed during the upload. Its content has not reached Drive, so it keeps
// (or gains) the unsynced mark; only the tag it must be uploaded over is recorded.
std::string record_tag_in_newer_file(const vault::Vault& v, const hardening::LockedKey& key, std::string_view expected,
                                     std::span<const unsigned char> current, std::string tag) {
    // Every early return below still hands back the tag, because the upload itself succeeded; the
    // newer file is then left as it is.
    const std::filesystem::path path = drive::local_vault_path();
    auto opened = open_vault_envelope(current, key);
    if (!opened.has_value()) return tag;
    auto record = parse_envelope(current);
    if (!record.has_value()) {
        clear_pre_upgrade_key();
        return tag;
    }
    // A file with neither a tag nor a mark holds no sync record to update.
    if (!record->etag.has_value() && !record->unsynced_changes.has_value()) return tag;
    const std::string_view trimmed = utf8::trim_white_space(expected);
    // With an expected tag "abc", no tag in the newer file and no sidecar, this is false and the
    // new tag is not recorded.
    const bool tag_known =
        trimmed.empty() || trimmed == "*" || record->etag.has_value() || fsutil::exists(etag_sidecar_path(path));
    // If the uploaded vault names an account, the newer one must name one too; only presence is
    // tested.
    const bool account_ok =
        !v.google_account_email.has_value() || v.google_account_email->empty() ||
        (opened->vault.google_account_email.has_value() && !opened->vault.google_account_email->empty());
    if (!tag_known || !account_ok) return tag;
    record->etag = tag;
    // In portable mode the mark keeps whatever value the newer file had.
    if (!drive::is_portable_mode()) record->unsynced_changes = true;
    if (auto text = envelope_to_json(*record); text.has_value()) (void)fsutil::write_atomic(path, text->span());
    (void)write_text(etag_sidecar_path(path), tag);
    // The revision recorded as synced is v, the uploaded one, not the newer one on disk, and only
    // if both use the same salt apart from padding.
    if (trim_salt_padding(record->salt) == trim_salt_padding(v.salt.view())) (void)record_synced_revision(v, key, tag);
    clear_pre_upgrade_key();
    return tag;
}

}  // namespace

namespace testing {
// An empty function removes the hook, since the runner skips it.
void set_after_upload_hook(std::function<void()> hook) {
    std::lock_guard guard(g_upload_hook_mutex);
    g_after_upload_hook = std::move(hook);
}
}  // namespace testing

// Parameters from the file win: read_local_base returns them only after the file has opened with
// the key in use.
KdfParams kdf_or_session_default(const std::optional<KdfParams>& params) {
    if (params.has_value()) return *params;
    if (auto session = core::session_kdf_params()) return *session;
    return KdfParams::recommended();
}

// Works in two locked sections with the transfer between them. With a guard, each section first
// checks that the session generation still equals it; without one, no lock is taken and only the
// token cache generation is compared. Success yields the new tag, even if the local update after
// the transfer could not be written.
asio::awaitable<Result<std::string, StorageError>> upload_local_vault(drive::DriveClient& client, const vault::Vault& v,
                                                                      const hardening::LockedKey& key,
                                                                      std::string expected_etag,
                                                                      std::optional<std::uint64_t> guard) {
    using R = Result<std::string, StorageError>;
    // Nesting and serialisation are checked before any lock or file access, so a vault that fails
    // them changes nothing on disk.
    if (auto depth = vault::check_nesting_depth(v.root); !depth.has_value()) {
        co_return R(fail(vault_error_to_format(depth.error())));
    }
    auto vault_json = serialize_vault_json(v);
    if (!vault_json.has_value()) co_return R(fail(std::move(vault_json.error())));

    std::uint64_t token_generation = 0;
    // Declared outside the block to outlive the lock; the initial error is replaced before it is
    // read.
    Result<Written, StorageError> written = fail(StorageError::session_superseded());
    {
        // Stays an empty lock without a guard, so both cases share the code below.
        std::unique_lock<std::mutex> flags;
        if (guard.has_value()) {
            flags = std::unique_lock(core::SYNC_FLAGS.lock);
            // Compared under the lock and before write_local, so a superseded session does not
            // touch the file.
            if (core::SESSION_GENERATION.load() != *guard) co_return R(fail(StorageError::session_superseded()));
        }
        // Taken before the local write, so a change at any point from here to the end of the
        // transfer is noticed.
        token_generation = drive::token_cache_generation();
        written = write_local(v, key, vault_json->span(), expected_etag);
    }  // the SyncFlags lock is never held across the transfer
    if (!written.has_value()) co_return R(fail(std::move(written.error())));

    // On failure the local file keeps its unsynced mark, so the content still counts as waiting
    // for upload.
    auto uploaded = co_await drive::upload_vault(client, written->upload_text.span(), expected_etag);
    if (!uploaded.has_value()) co_return R(fail(StorageError::from(std::move(uploaded.error()))));
    std::string tag = std::move(*uploaded);
    // Called with no lock held and before the checks below, so whatever the hook changes in the
    // file or the generations is seen by them.
    run_after_upload_hook();

    std::unique_lock<std::mutex> flags;
    if (guard.has_value()) {
        // The session may have ended while the coroutine was suspended. Drive already has the new
        // content then, but the local file stays marked.
        flags = std::unique_lock(core::SYNC_FLAGS.lock);
        if (core::SESSION_GENERATION.load() != *guard) co_return R(fail(StorageError::session_superseded()));
    }
    if (drive::token_cache_generation() != token_generation) {
        clear_pre_upgrade_key();
        co_return R(fail(StorageError::session_superseded()));
    }

    const std::filesystem::path path = drive::local_vault_path();
    auto current = read_vault_file(path);
    if (!current.has_value()) {
        // The file was removed during the transfer. It is not created again, and the tag is still
        // returned.
        if (current.error().kind == fsutil::IoErrorKind::NotFound) {
            clear_pre_upgrade_key();
            co_return R(std::move(tag));
        }
        // Unreadable is not unchanged: writing the uploaded content here could bury a newer save.
        // The unsynced mark stays, so the next save or sync pass uploads whatever the file holds.
        co_return R(std::move(tag));
    }
    // Compared with the local text, not the uploaded one, which lacks the mark and the tag and
    // would differ even without a newer save.
    if (!(current->view() == written->local_text.view())) {
        co_return R(record_tag_in_newer_file(v, key, expected_etag, current->span(), std::move(tag)));
    }

    json::Value& base = written->base;
    // The file still holds exactly base, so dropping the mark and setting the tag turns it into
    // the synced form.
    base.erase("unsynced_changes");
    base["etag"] = json::string_value(tag);
    auto text = json::dump(base);
    if (!text.has_value()) co_return R(fail(StorageError::format("ETag update failed: " + text.error().message)));
    // Logged but not returned as an error, because the upload stands.
    if (!fsutil::write_atomic(path, text->span()).has_value()) {
        core::append_audit_log(core::kAuditWarn,
                               "Post-upload local envelope update failed; unsynced_changes marker retained for retry",
                               false);
    }
    if (!write_text(etag_sidecar_path(path), tag).has_value()) {
        core::append_audit_log(core::kAuditWarn, "Post-upload local ETag sidecar update failed", false);
    }
    (void)record_synced_revision(v, key, tag);
    clear_pre_upgrade_key();
    co_return R(std::move(tag));
}

// Accepting installs the pending copy and needs no client; refusing keeps the local vault and,
// given a client, uploads it. The pending file is deleted only near the end of each path, so an
// earlier failure leaves the decision open.
asio::awaitable<Result<std::string, StorageError>> apply_rollback_decision(drive::DriveClient* client,
                                                                           const hardening::LockedKey& key,
                                                                           bool accept) {
    using R = Result<std::string, StorageError>;
    const std::filesystem::path local_path = drive::local_vault_path();
    const std::filesystem::path pending_path = drive::pending_remote_path();
    if (accept) {
        auto pending = read_vault_file(pending_path);
        if (!pending.has_value()) co_return R(fail(StorageError::from(std::move(pending.error()))));
        // The pending copy has to parse and to open with the key before the local file is touched.
        auto envelope = parse_vault_envelope(pending->span());
        if (!envelope.has_value()) co_return R(fail(std::move(envelope.error())));
        auto opened = open_vault_envelope(pending->span(), key);
        if (!opened.has_value()) co_return R(fail(std::move(opened.error())));
        // The backup is best effort: an unreadable local file or a failed backup does not stop the
        // replacement.
        if (auto local = read_vault_file(local_path); local.has_value()) (void)save_conflict_backup(local->span());
        if (auto w = fsutil::write_atomic(local_path, pending->span()); !w.has_value()) {
            co_return R(fail(StorageError::from(std::move(w.error()))));
        }
        // Without a tag the sidecar is deleted, as the old one would belong to the replaced
        // content.
        const bool has_etag = envelope->etag.has_value() && !envelope->etag->empty();
        if (has_etag) {
            (void)write_text(etag_sidecar_path(local_path), *envelope->etag);
        } else {
            (void)fsutil::secure_delete(etag_sidecar_path(local_path));
        }
        // A pending copy that is itself marked unsynced gets a baseline without a tag, and the
        // pre-upgrade key is kept.
        if (envelope->unsynced_changes.value_or(false)) {
            (void)rebaseline_local_state(opened->vault, key, std::nullopt);
        } else {
            (void)rebaseline_local_state(
                opened->vault, key,
                envelope->etag.has_value() ? std::optional<std::string_view>(*envelope->etag) : std::nullopt);
            clear_pre_upgrade_key();
        }
        (void)fsutil::secure_delete(pending_path);
        core::append_audit_log(core::kAuditSecurity,
                               "User accepted lower-serial remote vault after rollback warning; previous local vault "
                               "backed up",
                               true);
        co_return R(std::string(kAcceptedRemote));
    }

    // Read before the local file, so both the upload path and the offline path can detect a change
    // of account state since then.
    const std::uint64_t token_generation = drive::token_cache_generation();
    auto local = read_vault_file(local_path);
    if (!local.has_value()) co_return R(fail(StorageError::from(std::move(local.error()))));
    auto kept = open_vault_envelope(local->span(), key);
    if (!kept.has_value()) co_return R(fail(std::move(kept.error())));
    std::optional<std::string> refused_tag;
    // A pending copy that cannot be read or parsed only means there is no tag to record; the local
    // vault is kept all the same.
    if (auto pending = read_vault_file(pending_path); pending.has_value()) {
        if (auto record = parse_envelope(pending->span()); record.has_value() && record->etag.has_value()) {
            refused_tag = record->etag;
        }
    }

    if (client != nullptr) {
        // "*" is passed because no particular remote revision is expected, and the absent guard
        // skips the session check.
        auto uploaded = co_await upload_local_vault(*client, kept->vault, key, "*", std::nullopt);
        if (!uploaded.has_value()) co_return R(fail(std::move(uploaded.error())));
        if (drive::token_cache_generation() != token_generation) co_return R(fail(StorageError::session_superseded()));
        // Read again because a save may have landed during the transfer. If the file no longer
        // reads or opens, the pending copy stays.
        if (auto again = read_vault_file(local_path); again.has_value()) {
            if (auto reopened = open_vault_envelope(again->span(), key); reopened.has_value()) {
                (void)rebaseline_local_state(kept->vault, key, std::optional<std::string_view>(*uploaded));
                // With serial 5 uploaded and 6 on disk, the baseline becomes 5 with the new tag,
                // and 6 is then recorded as saved.
                if (reopened->vault.serial_number > kept->vault.serial_number) {
                    (void)record_saved_revision(reopened->vault, key);
                }
                (void)fsutil::secure_delete(pending_path);
            }
        }
    } else {
        if (drive::token_cache_generation() != token_generation) co_return R(fail(StorageError::session_superseded()));
        // Without a client the tag of the refused copy is recorded for the local file; with no
        // tag, the unsynced mark is what shows that the kept vault still has to be uploaded.
        if (refused_tag.has_value()) {
            record_remote_etag(local_path, *refused_tag);
        } else if (!drive::is_portable_mode()) {
            // A file that already carries the mark is not rewritten.
            if (auto record = parse_envelope(local->span());
                record.has_value() && !record->unsynced_changes.value_or(false)) {
                record->unsynced_changes = true;
                if (auto text = envelope_to_json(*record); text.has_value()) {
                    (void)fsutil::write_atomic(local_path, text->span());
                }
            }
        }
        (void)rebaseline_local_state_without_snapshot(kept->vault, key, refused_tag.value_or(std::string()));
        (void)fsutil::secure_delete(pending_path);
    }
    core::append_audit_log(core::kAuditSecurity, "User kept local vault after rollback warning", true);
    co_return R(std::string(kKeptLocal));
}

// Creates a Drive client only when the user refuses the remote copy and a usable token is given;
// the other cases go straight to apply_rollback_decision without one.
asio::awaitable<Result<std::string, StorageError>> resolve_pending_remote(std::optional<std::string> access_token,
                                                                          const hardening::LockedKey& key,
                                                                          bool accept) {
    using R = Result<std::string, StorageError>;
    // A token of nothing but white space counts as absent.
    const bool offline = !access_token.has_value() || utf8::trim_white_space(*access_token).empty();
    if (accept || offline) co_return co_await apply_rollback_decision(nullptr, key, accept);
    if (fsutil::exists(drive::pending_remote_path())) {
        // A wrong key is caught before going online.
        auto local = read_vault_file(drive::local_vault_path());
        if (!local.has_value()) co_return R(fail(StorageError::from(std::move(local.error()))));
        if (auto opened = open_vault_envelope(local->span(), key); !opened.has_value()) {
            co_return R(fail(std::move(opened.error())));
        }
    }
    // Compared after the client is created, so one built across a token cache change is not used.
    const std::uint64_t token_generation = drive::token_cache_generation();
    auto client = drive::DriveClient::create(SecretString(access_token->data(), access_token->size()),
                                             drive::new_token_cache_store(), std::nullopt, false);
    if (!client.has_value()) co_return R(fail(StorageError::from(std::move(client.error()))));
    if (drive::token_cache_generation() != token_generation) co_return R(fail(StorageError::session_superseded()));
    // Accepting has returned above, hence the fixed false. The client lives in this coroutine's
    // frame until the awaited call ends, which keeps the pointer valid.
    co_return co_await apply_rollback_decision(&*client, key, false);
}

}  // namespace tarnwick::storage
