// The operations on the one cloud copy of the vault, Tarnwick_data.enc in the Drive
// application-data folder: find it, read its version tag, download it consistently, upload under
// a version-tag precondition, create it, delete it. Each request follows the client's discipline;
// the caller holds the client's lock for the whole operation.
#pragma once

#include <asio/awaitable.hpp>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "drive/client.h"
#include "drive/records.h"
#include "result.h"
#include "secret.h"

namespace tarnwick::drive {

inline constexpr std::string_view kVaultFileName = "Tarnwick_data.enc";
inline constexpr std::string_view kListingQuery =
    "'appDataFolder' in parents and name='Tarnwick_data.enc' and trashed=false";
inline constexpr std::size_t kMostListingPages = 20;
inline constexpr int kDownloadAttempts = 3;
inline constexpr std::string_view kMultipleFilesWarning =
    "Multiple Tarnwick_data.enc files found in Drive appDataFolder; using the most recently modified";
inline constexpr std::string_view kDownloadUnsettledText = "Vault changed on Google Drive while downloading; try again";

struct FileMetadata {
    std::string etag;
    std::string revision;
};

struct DownloadedVault {
    SecretBytes bytes;
    std::string etag;
};

// Most recently modified first; at most 20 pages.
asio::awaitable<Result<std::vector<DriveFile>, DriveError>> list_vault_files(DriveClient& client);
// The cached id, else the most recently modified file of a listing, which is cached; the others
// that listing found are kept in the client's other_vault_files.
asio::awaitable<Result<std::string, DriveError>> find_vault_file_id(DriveClient& client);
asio::awaitable<Result<FileMetadata, DriveError>> get_file_metadata(DriveClient& client);
// The metadata of one listed file; a 404 for the cached id clears it.
asio::awaitable<Result<FileMetadata, DriveError>> get_file_metadata(DriveClient& client, std::string_view id);
asio::awaitable<Result<std::string, DriveError>> get_remote_etag(DriveClient& client);
// The new etag; Conflict when the cloud copy is not the expected one (a blank tag included). When
// the cached file is gone (404) it lists again: Conflict while another vault file is there, so
// that the caller syncs against it; a new file only when there is none. A landed upload then
// deletes the client's merged copies that are unchanged since they were read.
asio::awaitable<Result<std::string, DriveError>> upload_vault(DriveClient& client, std::span<const unsigned char> bytes,
                                                              std::string_view expected_etag);
asio::awaitable<Result<std::string, DriveError>> create_vault_file(DriveClient& client,
                                                                   std::span<const unsigned char> bytes);
asio::awaitable<Result<DownloadedVault, DriveError>> download_vault(DriveClient& client);
// The same consistent download of one listed file by its id.
asio::awaitable<Result<DownloadedVault, DriveError>> download_vault_file(DriveClient& client, std::string id);
// The factory reset's cloud delete; a file already gone (404, or none listed) counts as deleted.
asio::awaitable<Result<void, DriveError>> delete_vault_file(DriveClient& client);
// DELETE of one listed file under the request discipline; a 404 counts as deleted. The caller has
// made the access token current.
asio::awaitable<Result<void, DriveError>> delete_file(DriveClient& client, std::string_view id);

// The upload request for its first send and for the resend after a refresh.
HttpRequest build_media_upload_request(const std::string& url, std::span<const unsigned char> bytes,
                                       std::string_view expected_etag);

// The multipart creation body for a boundary, byte for byte.
SecretBytes build_multipart_body(std::string_view boundary, std::string_view metadata,
                                 std::span<const unsigned char> bytes);

}  // namespace tarnwick::drive
