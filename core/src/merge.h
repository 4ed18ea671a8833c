// The three-way merge of two independently edited versions of one vault against the version both
// last shared. Pure computation on decrypted vaults in memory: it reads and writes no file, starts
// no thread and reads the clock once. It never decides whether a merge is due; storage does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hardening.h"
#include "result.h"
#include "storage/errors.h"
#include "vault.h"

namespace tarnwick::merge {

// What the merge did to the local vault; storage does not read these, they are for diagnostics.
struct MergeOutcome {
    vault::Vault vault;
    std::size_t entries_added_from_remote = 0;  // kept from the remote side where local had no such entry
    std::size_t entries_taken_from_remote = 0;  // the remote version replaced the local one (conflicts included)
    std::size_t entries_deleted = 0;            // local entries dropped because the remote side deleted them
    std::size_t conflict_copies = 0;            // copies of losing versions that made it into the result
};

// DifferentVault unless local and remote, and base and local, share their effective vault id; a
// Format error with the depth-limit text when the merged tree cannot be folded to the depth limit.
// The inputs are not modified.
Result<MergeOutcome, storage::StorageError> merge_vaults(const vault::Vault& base, const vault::Vault& local,
                                                         const vault::Vault& remote,
                                                         const hardening::LockedKey& master_key);

// ---- The steps, exposed for tests. Every record below borrows the texts of the vaults it was
// ---- made from (ids, names, entries), so those vaults must outlive it; nothing is copied until
// ---- an entry is chosen for the result.

struct MergeFolder {
    std::string_view id;
    std::string_view name;
    std::optional<std::string_view> parent;  // none for a vault's root
    std::uint64_t seq = 0;                   // index: position in folder_order; merged map: output order
};

struct MergeEntry {
    const vault::PasswordEntry* entry = nullptr;
    std::string_view folder_id;
    const hardening::LockedKey* entry_key = nullptr;  // the indexed vault's, held by its index
    std::size_t order = 0;                            // position in its index's entry_order
    // The plaintext under entry_key, none when it does not open. Opened on first use and kept
    // until the entry is released: most entries of a merge are never opened, because entries_equal
    // settles equal sealed texts under equal keys without them. A test may set it directly.
    mutable std::optional<std::optional<vault::WipedText>> opened;

    const std::optional<vault::WipedText>& password() const;
};

struct MergeIndex {
    MergeIndex();
    MergeIndex(MergeIndex&&) noexcept = default;
    // Assigning would swap the arena out from under the maps' nodes.
    MergeIndex& operator=(MergeIndex&&) = delete;

    // The maps' nodes come from one arena, in walk order, and go back in one piece with the index
    // rather than node by node (their destructors still run, so opened passwords are wiped).
    std::unique_ptr<std::pmr::monotonic_buffer_resource> arena;
    hardening::SharedKey entry_key;
    std::vector<std::string_view> folder_order;  // pre-order
    // A folder's own entries before those of its subfolders; each points into `entries` (its id is
    // entry->id), so walking the order needs no lookups.
    std::vector<const MergeEntry*> entry_order;
    std::pmr::unordered_map<std::string_view, MergeFolder> folders;
    std::pmr::unordered_map<std::string_view, MergeEntry> entries;
};

// An entry chosen for the result: an owned copy, since conflict copies get a new id and title.
struct KeptEntry {
    vault::PasswordEntry entry;
    std::string_view folder_id;
    // The indexed entry whose password this one carries; its plaintext is opened only when a
    // fingerprint or a re-seal under another key needs it.
    const MergeEntry* source = nullptr;
    std::uint64_t seq = 0;

    const std::optional<vault::WipedText>& password() const { return source->password(); }
};

using FolderMap = std::unordered_map<std::string_view, MergeFolder>;
using ChildrenMap = std::unordered_map<std::string_view, std::vector<std::string_view>>;
using EntriesByFolder = std::unordered_map<std::string_view, std::vector<vault::PasswordEntry>>;

// " (Conflict Copy)": appended to the title of the losing version of an entry edited on both sides.
inline constexpr std::string_view kConflictCopySuffix = " (Conflict Copy)";

// The index of a vault; its passwords open with the vault's own entry key, which the index holds.
MergeIndex index_vault(const vault::Vault& v, const hardening::LockedKey& master_key);
// Records the folder (first occurrence of an id wins), its entries, then its subfolders in order.
void index_folder(const vault::Folder& folder, std::optional<std::string_view> reached_from,
                  const hardening::LockedKey& entry_key, MergeIndex& index);

// Same folder, title, user name, url, notes and password (plaintexts when both open, stored texts
// when neither does, unequal when only one does). Ids, hash and last_modified are not compared.
// The same sealed text under equal keys is the same password whether or not it opens, so only
// entries whose sealed texts differ are opened.
bool entries_equal(const MergeEntry& a, const MergeEntry& b);

// Appends a copy of the entry with the counter as its seq, then advances the counter.
void keep_entry(std::vector<KeptEntry>& kept, std::uint64_t& seq, const MergeEntry& e);

// The conflict copy's title: the suffix appended unless the title already ends with it.
vault::WipedText conflict_copy_title(std::string_view title);

// The nearest folder of the merged map on the candidate's chain of ancestors as any side knew
// them (local, then remote, then base); the root when there is none or the chain loops.
std::string_view resolve_parent(std::optional<std::string_view> candidate, const MergeIndex& local,
                                const MergeIndex& remote, const MergeIndex& base, const FolderMap& merged,
                                std::string_view root_id);

// The folder with its whole subtree; its entries are moved out of entries_by_folder.
vault::Folder build_folder(std::string_view id, const FolderMap& merged, const ChildrenMap& children,
                           EntriesByFolder& entries_by_folder);

// The merge's one reading of the clock: vault::now_unix_seconds, so the vault's test clock applies.
inline std::uint64_t unix_now_secs() { return vault::now_unix_seconds(); }

}  // namespace tarnwick::merge
