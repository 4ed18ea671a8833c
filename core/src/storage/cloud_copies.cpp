/*
 * Folds duplicate cloud files of one vault into the vault sync keeps, in three steps that run in
 * order. Reading downloads and opens candidates from the client's listing, merging folds them one
 * by one into a copy of the kept vault, and marking hands their ids and tags to the client. The
 * CloudCopy list links the steps, so the tag taken at download is the one recorded. Marking must
 * follow a successful merge, because it releases the files for deletion.
 */
#include "storage/cloud_copies.h"

// g++ 12 pairs asio's awaitable frame operator new with the wrong delete when it inlines a
// coroutine's allocation (a false positive: both go through asio's own frame allocator).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "core/audit_log.h"
#include "drive/files.h"
#include "merge.h"
#include "storage/upgrade.h"

namespace tarnwick::storage {

// vault_id is taken by value so that the coroutine frame owns it across suspensions; client and
// master_key are references and must outlive the awaitable.
asio::awaitable<std::vector<CloudCopy>> read_other_vault_copies(drive::DriveClient& client,
                                                                const hardening::LockedKey& master_key,
                                                                std::string vault_id) {
    std::vector<CloudCopy> copies;
    const std::vector<std::string> others = client.other_vault_files;
    // The limit counts files looked at, not copies accepted: with ten others, indexes 0 to 7 are
    // tried even if some are skipped.
    for (std::size_t i = 0; i < others.size() && i < kMostMergedCopies; ++i) {
        auto downloaded = co_await drive::download_vault_file(client, others[i]);
        if (!downloaded.has_value()) continue;
        auto opened = open_remote_vault(downloaded->bytes.span(), master_key);
        if (!opened.has_value()) continue;
        if (opened->vault.effective_vault_id().view() != vault_id) continue;
        copies.push_back(CloudCopy{others[i], std::move(downloaded->etag), std::move(opened->vault)});
    }
    co_return copies;
}

Result<vault::Vault, StorageError> merge_vault_copies(const vault::Vault& into, const std::vector<CloudCopy>& copies,
                                                      const hardening::LockedKey& master_key) {
    vault::Vault merged = into;
    for (const CloudCopy& copy : copies) {
        // Each result is the input of the next merge, so a later copy is also compared with what
        // earlier ones added.
        merge::MergeOutcome outcome = TRY(merge::merge_without_ancestor(copy.vault, merged, master_key));
        merged = std::move(outcome.vault);
    }
    merged.salt = into.salt;
    return merged;
}

void mark_copies_merged(drive::DriveClient& client, const std::vector<CloudCopy>& copies) {
    client.merged_copies.clear();
    for (const CloudCopy& copy : copies) client.merged_copies.emplace_back(copy.file_id, copy.etag);
    if (copies.empty()) return;
    core::append_audit_log(core::kAuditInfo,
                           "Merged " + std::to_string(copies.size()) +
                               " other Tarnwick_data.enc file(s) of this vault; each is deleted after the next upload",
                           false);
}

}  // namespace tarnwick::storage
