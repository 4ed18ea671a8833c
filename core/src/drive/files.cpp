/*
 * Finds, reads, writes and deletes the vault file in Drive's appDataFolder. The vault's id comes
 * from find_vault_file_id, which lists the folder and caches the choice in the client until the
 * file proves gone or is deleted. Changes are noticed through a tag, taken from the etag header or
 * else from the revision fields: a download reads it before and after the transfer, an upload
 * compares it with the one the caller last saw, and both return the tag for the next upload.
 * Requests go through send_drive_request after ensure_fresh_access_token. Cached state changes
 * along the way, so the caller holds the client's lock for the whole operation.
 */
#include "drive/files.h"

#include <optional>
#include <utility>

// g++ 12 pairs asio's awaitable frame operator new with the wrong delete when it inlines a
// coroutine's allocation (a false positive: both go through asio's own frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/audit_log.h"
#include "json.h"
#include "random.h"
#include "utf8.h"

namespace tarnwick::drive {
namespace {

// Drive answers with just the fields named here: revision_tag looks for the last three, and
// create_vault_file needs the id.
constexpr std::string_view kFileFields = "id,headRevisionId,version,md5Checksum";

constexpr DriveOperation kList{"Unauthorized (401) listing Drive files", "Failed to search drive"};
constexpr DriveOperation kMetadata{"Unauthorized (401) reading Drive ETag", "Failed to get ETag"};
constexpr DriveOperation kUpload{"Unauthorized (401) uploading vault", "Upload failed", kTransferRequestTimeout};
constexpr DriveOperation kCreate{"Unauthorized (401) creating vault on Drive", "Multipart upload failed",
                                 kTransferRequestTimeout};
constexpr DriveOperation kDownload{"Unauthorized (401) downloading vault", "Download failed", kTransferRequestTimeout};
constexpr DriveOperation kDelete{"Unauthorized (401) deleting vault", "Delete failed"};

// The statuses each operation judges itself. Named arrays, not braced lists: g++ 12 miscompiles
// an initializer_list temporary inside a coroutine ("array used as initializer").
constexpr long kNone[] = {0};
constexpr long k404[] = {404};
constexpr long k412And404[] = {412, 404};

HttpRequest get_request(std::string url, std::size_t limit = kJsonBodyLimit) {
    HttpRequest r;
    r.url = std::move(url);
    r.body_limit = limit;
    return r;
}

// A metadata or upload answer's JSON; a body that cannot be read or decoded counts as null.
json::Value body_or_null(HttpResponse&& response) {
    // The request itself has already succeeded when this runs, so an unreadable body must not turn
    // it into a failure; null makes revision_tag return an empty string.
    auto body = read_body_capped(std::move(response), kJsonBodyLimit);
    if (!body.has_value()) return json::Value();
    auto v = json::parse(body->bytes());
    return v.has_value() ? std::move(*v) : json::Value();
}

// The etag after an upload or a creation: the metadata's when it agrees with the answer's
// revision, else what the answer itself said.
asio::awaitable<std::string> settle_new_etag(DriveClient& client, std::string answer_etag,
                                             std::string answer_revision) {
    auto meta = co_await get_file_metadata(client);
    // Differing revisions mean another write landed in between. With r5 in the answer and r6 in
    // the metadata, returning the tag of r6 would let the next upload overwrite that write unseen;
    // the answer's own tag makes it end in a conflict. A failed metadata read does not fail the
    // upload.
    if (meta.has_value() && !meta->etag.empty() &&
        (answer_revision.empty() || meta->revision.empty() || answer_revision == meta->revision)) {
        co_return meta->etag;
    }
    co_return answer_etag.empty() ? answer_revision : answer_etag;
}

}  // namespace

asio::awaitable<Result<std::vector<DriveFile>, DriveError>> list_vault_files(DriveClient& client) {
    using R = Result<std::vector<DriveFile>, DriveError>;
    if (auto fresh = co_await ensure_fresh_access_token(client); !fresh.has_value()) co_return R(fail(fresh.error()));
    std::vector<DriveFile> files;
    std::optional<std::string> page_token;
    // When the page limit is reached, what has been collected so far is returned as a success.
    for (std::size_t requests = 0; requests < kMostListingPages; ++requests) {
        std::string url = client.api_base +
                          "/files?spaces=appDataFolder&pageSize=100&orderBy=modifiedTime%20desc"
                          "&fields=nextPageToken,files(id,name,modifiedTime)&q=" +
                          percent_encode(kListingQuery);
        if (page_token.has_value()) url += "&pageToken=" + percent_encode(*page_token);
        // The span has length 0, so kNone's element is not read and no status is passed through: a
        // 404 here becomes an error.
        auto response = co_await send_drive_request(
            client, kList, [&](const DriveClient&) { return get_request(url); }, std::span<const long>(kNone, 0));
        if (!response.has_value()) co_return R(fail(std::move(response.error())));
        auto body = read_body_capped(std::move(*response), kJsonBodyLimit);
        if (!body.has_value()) co_return R(fail(DriveError::other(std::move(body.error().text))));
        auto page = DriveFileList::deserialize(body->view());
        if (!page.has_value()) co_return R(fail(DriveError::other(std::move(page.error().message))));
        // Pages are appended in order, which keeps the list newest first, as the query asks;
        // find_vault_file_id relies on that when it picks the front.
        for (DriveFile& f : page->files) files.push_back(std::move(f));
        if (!page->nextPageToken.has_value() || page->nextPageToken->empty()) co_return R(std::move(files));
        page_token = std::move(page->nextPageToken);
    }
    co_return R(std::move(files));
}

asio::awaitable<Result<std::string, DriveError>> find_vault_file_id(DriveClient& client) {
    using R = Result<std::string, DriveError>;
    // A cached id is returned unchecked. That its file is gone shows as a 404 in a later request,
    // which leads to the id being dropped.
    if (client.vault_file_id.has_value()) co_return R(*client.vault_file_id);
    auto files = co_await list_vault_files(client);
    if (!files.has_value()) co_return R(fail(std::move(files.error())));
    if (files->size() >= 2) core::append_audit_log(core::kAuditWarn, kMultipleFilesWarning, false);
    // Cleared even when nothing was found, so that ids from an earlier listing do not linger.
    client.other_vault_files.clear();
    if (files->empty()) co_return R(fail(DriveError::not_found()));
    for (std::size_t i = 1; i < files->size(); ++i) client.other_vault_files.push_back((*files)[i].id);
    client.vault_file_id = files->front().id;
    co_return R(files->front().id);
}

asio::awaitable<Result<FileMetadata, DriveError>> get_file_metadata(DriveClient& client, std::string_view id) {
    using R = Result<FileMetadata, DriveError>;
    if (auto fresh = co_await ensure_fresh_access_token(client); !fresh.has_value()) co_return R(fail(fresh.error()));
    const std::string url = client.api_base + "/files/" + std::string(id) + "?fields=" + std::string(kFileFields);
    auto response = co_await send_drive_request(
        client, kMetadata, [&](const DriveClient&) { return get_request(url); }, k404);
    if (!response.has_value()) co_return R(fail(std::move(response.error())));
    if (response->status == 404) {
        // Merged copies are read through here too, and one of those being gone must not drop the
        // vault's own id.
        if (client.vault_file_id == id) client.vault_file_id.reset();
        co_return R(fail(DriveError::not_found()));
    }
    FileMetadata meta;
    // The header is read first because the next line moves the response away. With neither a
    // header nor a revision field the etag is empty, and that is still a success which callers
    // have to allow for.
    const std::string header = read_etag_header(*response);
    meta.revision = revision_tag(body_or_null(std::move(*response)));
    meta.etag = header.empty() ? meta.revision : header;
    co_return R(std::move(meta));
}

asio::awaitable<Result<FileMetadata, DriveError>> get_file_metadata(DriveClient& client) {
    using R = Result<FileMetadata, DriveError>;
    auto id = co_await find_vault_file_id(client);
    if (!id.has_value()) co_return R(fail(std::move(id.error())));
    co_return co_await get_file_metadata(client, *id);
}

asio::awaitable<Result<std::string, DriveError>> get_remote_etag(DriveClient& client) {
    auto meta = co_await get_file_metadata(client);
    if (!meta.has_value()) co_return Result<std::string, DriveError>(fail(std::move(meta.error())));
    co_return Result<std::string, DriveError>(std::move(meta->etag));
}

// A tag of `*` is sent as well; it stands for any existing file, whatever its content. The bytes
// are copied, so a resend can build the request again from the same buffer.
HttpRequest build_media_upload_request(const std::string& url, std::span<const unsigned char> bytes,
                                       std::string_view expected_etag) {
    HttpRequest r;
    r.method = "PATCH";
    r.url = url;
    r.headers.emplace_back("Content-Type: application/octet-stream");
    // A bare revision id is not an entity tag; sending it would make every upload fail with 412.
    if (is_valid_entity_tag(expected_etag)) r.headers.push_back("If-Match: " + std::string(expected_etag));
    r.body.append(bytes.data(), bytes.size());
    return r;
}

namespace {

// The file the cached id named is gone. Another device may still be writing a vault file that is
// there, and a second file beside it would strand one device's edits: a listing that finds one
// is a conflict, so the caller syncs against it first. Only an empty folder gets a new file.
asio::awaitable<Result<std::string, DriveError>> after_file_vanished(DriveClient& client,
                                                                     std::span<const unsigned char> bytes) {
    using R = Result<std::string, DriveError>;
    // Without this, find_vault_file_id would return the dead id from the cache and the upload
    // would end as a conflict. If the listing finds another file, its id is cached from here on,
    // ready for the sync that follows.
    client.vault_file_id.reset();
    auto listed = co_await find_vault_file_id(client);
    if (listed.has_value()) co_return R(fail(DriveError::conflict()));
    if (listed.error().kind != DriveError::Kind::NotFound) co_return R(fail(std::move(listed.error())));
    co_return co_await create_vault_file(client, bytes);
}

// After an upload that carries what the merged copies held: each is deleted unless it changed
// since it was read (a device still writing it; the next listing merges it again). Failures only
// leave a copy in place for a later pass.
asio::awaitable<void> delete_merged_copies(DriveClient& client) {
    // The list is taken out before the first suspension, so each copy gets at most one try, and an
    // early return does not leave old tags behind for the next upload.
    std::vector<std::pair<std::string, std::string>> copies = std::exchange(client.merged_copies, {});
    for (const auto& [id, etag] : copies) {
        if (client.vault_file_id == id) continue;
        auto meta = co_await get_file_metadata(client, id);
        if (!meta.has_value() || meta->etag != etag) continue;
        // delete_file does not look at the token's expiry itself, so that is done here for each
        // copy. When no usable token can be had, the remaining copies stay in place.
        if (auto fresh = co_await ensure_fresh_access_token(client); !fresh.has_value()) co_return;
        (void)co_await delete_file(client, id);
    }
}

}  // namespace

// Returns the tag to pass as expected_etag next time. If there is no file at all, one is created
// before expected_etag is looked at. Otherwise an empty tag is a conflict, since it cannot show
// what the caller last saw, and `*` overwrites whatever is there.
asio::awaitable<Result<std::string, DriveError>> upload_vault(DriveClient& client, std::span<const unsigned char> bytes,
                                                              std::string_view expected_etag) {
    using R = Result<std::string, DriveError>;
    auto id = co_await find_vault_file_id(client);
    if (!id.has_value()) {
        if (id.error().kind == DriveError::Kind::NotFound) co_return co_await create_vault_file(client, bytes);
        co_return R(fail(std::move(id.error())));
    }
    const std::string tag(utf8::trim_white_space(expected_etag));
    if (tag.empty()) co_return R(fail(DriveError::conflict()));
    // This comparison is needed beside If-Match because a bare revision id cannot be sent as one.
    // If the caller has "a1" and the cloud "a2", nothing is uploaded. A cloud file without a tag
    // cannot be compared, and the upload goes on.
    if (tag != "*") {
        auto cloud = co_await get_remote_etag(client);
        if (!cloud.has_value() && cloud.error().kind == DriveError::Kind::NotFound)
            co_return co_await after_file_vanished(client, bytes);
        if (!cloud.has_value()) co_return R(fail(std::move(cloud.error())));
        if (!cloud->empty() && *cloud != tag) co_return R(fail(DriveError::conflict()));
    }
    if (auto fresh = co_await ensure_fresh_access_token(client); !fresh.has_value()) co_return R(fail(fresh.error()));
    const std::string url =
        client.upload_base + "/files/" + *id + "?uploadType=media&fields=" + std::string(kFileFields);
    auto response = co_await send_drive_request(
        client, kUpload, [&](const DriveClient&) { return build_media_upload_request(url, bytes, tag); }, k412And404);
    if (!response.has_value()) co_return R(fail(std::move(response.error())));
    // 412 means that If-Match did not hold, as when another device wrote after the comparison
    // above.
    if (response->status == 412) co_return R(fail(DriveError::conflict()));
    if (response->status == 404) co_return co_await after_file_vanished(client, bytes);
    std::string answer_etag = read_etag_header(*response);
    std::string answer_revision = revision_tag(body_or_null(std::move(*response)));
    std::string settled = co_await settle_new_etag(client, std::move(answer_etag), std::move(answer_revision));
    // Waits until the upload has landed, as before that the copies may be the one place their
    // content exists.
    if (!client.merged_copies.empty()) co_await delete_merged_copies(client);
    co_return R(std::move(settled));
}

SecretBytes build_multipart_body(std::string_view boundary, std::string_view metadata,
                                 std::span<const unsigned char> bytes) {
    // The 256 covers what surrounds the two parts: with create_vault_file's 44-character boundary
    // that is 3 * 44 + 109 bytes of fixed text = 241.
    SecretBytes body(metadata.size() + bytes.size() + 256);
    auto add = [&](std::string_view s) { body.append(s); };
    add("--");
    add(boundary);
    add("\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n");
    add(metadata);
    add("\r\n--");
    add(boundary);
    add("\r\nContent-Type: application/octet-stream\r\n\r\n");
    body.append(bytes.data(), bytes.size());
    add("\r\n--");
    add(boundary);
    add("--\r\n");
    return body;
}

asio::awaitable<Result<std::string, DriveError>> create_vault_file(DriveClient& client,
                                                                   std::span<const unsigned char> bytes) {
    using R = Result<std::string, DriveError>;
    if (auto fresh = co_await ensure_fresh_access_token(client); !fresh.has_value()) co_return R(fail(fresh.error()));
    // The prefix has 12 characters and the random UUID adds 32 hex digits. The boundary must not
    // occur inside either part, and the vault's bytes can be anything, so it is drawn anew for
    // each creation.
    std::string boundary = "tarnwick_mp_";
    for (const char c : random::uuid_v4()) {
        if (c != '-') boundary.push_back(c);
    }
    json::Writer meta;
    meta.begin_object();
    meta.key("mimeType");
    meta.string("application/octet-stream");
    meta.key("name");
    meta.string(kVaultFileName);
    meta.key("parents");
    meta.begin_array();
    // The same space that list_vault_files searches; a file put elsewhere would not be found
    // again.
    meta.string("appDataFolder");
    meta.end_array();
    meta.end_object();
    auto metadata = std::move(meta).finish();
    if (!metadata.has_value()) co_return R(fail(DriveError::other(std::move(metadata.error().message))));

    const std::string url = client.upload_base + "/files?uploadType=multipart&fields=" + std::string(kFileFields);
    const std::string content_type = "Content-Type: multipart/related; boundary=" + boundary;
    auto response = co_await send_drive_request(
        client, kCreate,
        [&](const DriveClient&) {
            // Built inside the lambda, since a send takes the body over and a resend after a 401
            // needs it whole.
            HttpRequest r;
            r.method = "POST";
            r.url = url;
            r.headers.push_back(content_type);
            r.body = build_multipart_body(boundary, metadata->view(), bytes);
            return r;
        },
        std::span<const long>(kNone, 0));
    if (!response.has_value()) co_return R(fail(std::move(response.error())));
    std::string answer_etag = read_etag_header(*response);
    auto body = read_body_capped(std::move(*response), kJsonBodyLimit);
    // Unlike after an upload, an unreadable answer is an error here, because the new file's id is
    // in it. The file exists by then, and a later listing can find it.
    if (!body.has_value()) co_return R(fail(DriveError::other(std::move(body.error().text))));
    auto answer = json::parse(body->bytes());
    if (!answer.has_value()) co_return R(fail(DriveError::other(std::move(answer.error().message))));
    std::string new_id;
    if (answer->is_object()) {
        const auto it = answer->find("id");
        if (it != answer->end() && it->is_string()) {
            const auto& s = it->get_ref<const json::String&>();
            new_id.assign(s.data(), s.size());
        }
    }
    if (new_id.empty()) co_return R(fail(DriveError::other("Multipart upload response missing file id")));
    // Cached before settle_new_etag, whose metadata read would otherwise start with a listing.
    client.vault_file_id = std::move(new_id);
    std::string answer_revision = revision_tag(*answer);
    co_return R(co_await settle_new_etag(client, std::move(answer_etag), std::move(answer_revision)));
}

namespace {

asio::awaitable<Result<std::string, DriveError>> tag_of(DriveClient& client, const std::optional<std::string>& id) {
    using R = Result<std::string, DriveError>;
    if (!id.has_value()) co_return co_await get_remote_etag(client);
    auto meta = co_await get_file_metadata(client, *id);
    if (!meta.has_value()) co_return R(fail(std::move(meta.error())));
    co_return R(std::move(meta->etag));
}

// The consistent download of the vault file: `id` names it, or none for the one the listing finds
// (looked up again in each attempt, as the tag reads do).
asio::awaitable<Result<DownloadedVault, DriveError>> download_attempts(DriveClient& client,
                                                                       std::optional<std::string> fixed_id) {
    using R = Result<DownloadedVault, DriveError>;
    // Keeps a tag-read error while a later attempt may still succeed. It is reset once both tags
    // have been read, so after the loop it has a value only if the final attempt failed on a tag.
    std::optional<DriveError> remembered;
    auto fatal = [](const DriveError& e) {
        return e.kind == DriveError::Kind::AuthError || e.kind == DriveError::Kind::NotFound;
    };
    // The bytes are accepted when the tag is the same before and after the transfer, so that
    // content and tag belong together. A write in between gives "a1" then "a2" and leads to
    // another attempt, which returns once it reads "a2" twice.
    for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
        auto before = co_await tag_of(client, fixed_id);
        if (!before.has_value()) {
            if (fatal(before.error())) co_return R(fail(std::move(before.error())));
            remembered = std::move(before.error());
            continue;
        }
        std::string id;
        if (fixed_id.has_value()) {
            id = *fixed_id;
        } else {
            // tag_of has just filled the cache, so this is answered from it without a request.
            auto found = co_await find_vault_file_id(client);
            if (!found.has_value()) co_return R(fail(std::move(found.error())));
            id = std::move(*found);
        }
        if (auto fresh = co_await ensure_fresh_access_token(client); !fresh.has_value()) {
            co_return R(fail(fresh.error()));
        }
        const std::string url = client.api_base + "/files/" + id + "?alt=media";
        auto response = co_await send_drive_request(
            client, kDownload, [&](const DriveClient&) { return get_request(url, kDownloadBodyLimit); }, k404);
        // A failed transfer ends the download at once; the further attempts are for failed tag
        // reads and changed tags.
        if (!response.has_value()) co_return R(fail(std::move(response.error())));
        if (response->status == 404) {
            if (client.vault_file_id == id) client.vault_file_id.reset();
            co_return R(fail(DriveError::not_found()));
        }
        std::string media_etag = read_etag_header(*response);
        auto bytes = read_body_capped(std::move(*response), kDownloadBodyLimit);
        if (!bytes.has_value()) co_return R(fail(std::move(bytes.error())));

        auto after = co_await tag_of(client, fixed_id);
        if (!after.has_value()) {
            if (fatal(after.error())) co_return R(fail(std::move(after.error())));
            remembered = std::move(after.error());
            continue;
        }
        remembered.reset();
        // Two empty tags mean that Drive gave nothing to compare, so the bytes are taken with the
        // transfer's own tag, which may be empty too. One empty and one filled tag counts as a
        // change.
        if (before->empty() && after->empty()) co_return R(DownloadedVault{std::move(*bytes), std::move(media_etag)});
        if (!before->empty() && *before == *after) co_return R(DownloadedVault{std::move(*bytes), std::move(*after)});
    }
    if (remembered.has_value()) co_return R(fail(std::move(*remembered)));
    co_return R(fail(DriveError::other(std::string(kDownloadUnsettledText))));
}

}  // namespace

asio::awaitable<Result<DownloadedVault, DriveError>> download_vault(DriveClient& client) {
    co_return co_await download_attempts(client, std::nullopt);
}

asio::awaitable<Result<DownloadedVault, DriveError>> download_vault_file(DriveClient& client, std::string id) {
    co_return co_await download_attempts(client, std::move(id));
}

asio::awaitable<Result<void, DriveError>> delete_vault_file(DriveClient& client) {
    using R = Result<void, DriveError>;
    auto id = co_await find_vault_file_id(client);
    if (!id.has_value()) {
        // No file is the state the caller asked for, so it counts as success.
        if (id.error().kind == DriveError::Kind::NotFound) co_return R();
        co_return R(fail(std::move(id.error())));
    }
    if (auto fresh = co_await ensure_fresh_access_token(client); !fresh.has_value()) co_return R(fail(fresh.error()));
    auto deleted = co_await delete_file(client, *id);
    if (!deleted.has_value()) co_return R(fail(std::move(deleted.error())));
    // Dropped after the deletion has succeeded, so that the next lookup lists the folder again; a
    // failed deletion keeps the id for another try.
    client.vault_file_id.reset();
    co_return R();
}

asio::awaitable<Result<void, DriveError>> delete_file(DriveClient& client, std::string_view id) {
    using R = Result<void, DriveError>;
    // A 404 is passed through and then counts as deleted, so repeating a deletion gives the same
    // result. Callers check the token's expiry beforehand, and the cached vault id is left for
    // them to drop.
    const std::string url = client.api_base + "/files/" + std::string(id);
    auto response = co_await send_drive_request(
        client, kDelete,
        [&](const DriveClient&) {
            HttpRequest r = get_request(url);
            r.method = "DELETE";
            return r;
        },
        k404);
    if (!response.has_value()) co_return R(fail(std::move(response.error())));
    co_return R();
}

}  // namespace tarnwick::drive
