// The three-way merge of two independently edited versions of one vault against the version both
// last shared. Pure computation on decrypted vaults in memory: it reads and writes no file, starts
// no thread and reads the clock once. It never decides whether a merge is due; storage does.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hardening.h"
#include "result.h"
#include "slot_index.h"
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
// The same merge, for a caller that has no use for local and remote afterwards: the entries it
// keeps are moved into the result instead of copied. When it fails, both are as they were; after
// a success, the kept entries left in them are moved-from shells, fit only to be destroyed.
Result<MergeOutcome, storage::StorageError> merge_vaults(const vault::Vault& base, vault::Vault&& local,
                                                         vault::Vault&& remote, const hardening::LockedKey& master_key);

// Two copies of one vault whose common ancestor is not known (a copy that forked from this
// device's base, or no base at all): nothing is deleted and nothing is overwritten. An entry or
// folder on one side only is kept; an entry that differs on the two sides is kept as the remote
// holds it, with the local version beside it as a "(Conflict Copy)"; folders that both sides have
// keep the remote's name and place. The same identity check, depth fold and record as
// merge_vaults; the moving form likewise leaves both sides as they were when it fails.
Result<MergeOutcome, storage::StorageError> merge_without_ancestor(const vault::Vault& local,
                                                                   const vault::Vault& remote,
                                                                   const hardening::LockedKey& master_key);
Result<MergeOutcome, storage::StorageError> merge_without_ancestor(vault::Vault&& local, vault::Vault&& remote,
                                                                   const hardening::LockedKey& master_key);

// ---- The steps, exposed for tests. Every record below borrows the texts of the vaults it was
// ---- made from (ids, names, entries), so those vaults must outlive it; nothing is copied until
// ---- the result is assembled, except the conflict copies.

struct MergeFolder {
    std::string_view id;
    std::string_view name;
    std::optional<std::string_view> parent;  // none for a vault's root
    std::uint64_t seq = 0;                   // index: position in its index; merged map: output order
};

struct MergeEntry {
    const vault::PasswordEntry* entry = nullptr;
    std::string_view folder_id;
    const hardening::LockedKey* entry_key = nullptr;  // the indexed vault's, held by its index
    std::size_t order = 0;                            // position in its index's entries
    // The plaintext under entry_key, none when it does not open. Opened on first use and kept
    // until the entry is released: most entries of a merge are never opened, because entries_equal
    // settles equal sealed texts under equal keys without them, so the text lives on the heap and
    // the record, read for every id of three vaults, stays 48 bytes rather than 80.
    mutable std::unique_ptr<std::optional<vault::WipedText>> opened;

    const std::optional<vault::WipedText>& password() const;
};

// The records of one index by id, in the order they were added: one array of records, one of
// their ids, and a slot index over the ids. Records keep their addresses once the index is built;
// adding one may move them all.
//
// The ids are mostly 36-character UUID texts, hashed for every entry of three vaults: eight bytes
// at a time, each word's multiply independent of the running state, then the usual 64-bit
// finaliser so that the slot's low bits and the tag's high bits both come out evenly spread.
// Nothing here resists chosen collisions, and nothing needs to: the ids come from the user's own
// authenticated vaults, and a collision costs only a longer probe.
struct IdHash {
    std::uint64_t operator()(std::string_view id) const noexcept {
        const auto word = [&](std::size_t at) {
            std::uint64_t w = 0;
            std::memcpy(&w, id.data() + at, sizeof w);
            return w;
        };
        const auto step = [](std::uint64_t h, std::uint64_t w) {
            return std::rotl(h ^ (w * 0x9e37'79b9'7f4a'7c15ULL), 29) * 0xbf58'476d'1ce4'e5b9ULL;
        };
        std::uint64_t h = id.size();
        if (id.size() >= sizeof(std::uint64_t)) {
            std::size_t at = 0;
            for (; at + sizeof(std::uint64_t) < id.size(); at += sizeof(std::uint64_t)) h = step(h, word(at));
            h = step(h, word(id.size() - sizeof(std::uint64_t)));  // the last eight, overlapping the one before
        } else {
            std::uint64_t w = 0;
            for (std::size_t i = 0; i < id.size(); ++i)
                w |= static_cast<std::uint64_t>(static_cast<unsigned char>(id[i])) << (8 * i);
            h = step(h, w);
        }
        h ^= h >> 33;
        h *= 0xff51'afd7'ed55'8ccdULL;
        h ^= h >> 33;
        h *= 0xc4ce'b9fe'1a85'ec53ULL;
        return h ^ (h >> 33);
    }
};

template <class V>
class IdTable {
  public:
    void reserve(std::size_t n) {
        keys_.reserve(n);
        values_.reserve(n);
        slots_.reserve(keys_, n);
    }
    // The record under the id and whether it was added; an id already present keeps its record.
    std::pair<V*, bool> try_emplace(std::string_view id, V value) {
        return try_emplace(id, std::move(value), hash(id));
    }
    // The same in steps, for adding many ids: hash and prefetch an id a few adds ahead of its own.
    static std::uint64_t hash(std::string_view id) { return Slots::hash(id); }
    void prefetch(std::uint64_t h) const { slots_.prefetch(h); }
    std::pair<V*, bool> try_emplace(std::string_view id, V value, std::uint64_t h) {
        const auto [pos, added] = slots_.find_or_add(keys_, id, h);
        if (added) values_.push_back(std::move(value));
        return {&values_[pos], added};
    }
    const V* find(std::string_view id) const {
        const std::size_t pos = slots_.find(keys_, id);
        return pos == Slots::npos ? nullptr : &values_[pos];
    }
    // Asking for an id that is not there is the caller's bug.
    const V& at(std::string_view id) const {
        const V* v = find(id);
        if (v == nullptr) std::abort();
        return *v;
    }
    bool contains(std::string_view id) const { return find(id) != nullptr; }

    std::size_t size() const { return values_.size(); }
    const V& operator[](std::size_t position) const { return values_[position]; }
    std::string_view key(std::size_t position) const { return keys_[position]; }
    auto begin() const { return values_.begin(); }
    auto end() const { return values_.end(); }

  private:
    using Slots = SlotIndex<std::string_view, IdHash, 16>;
    std::vector<std::string_view> keys_;
    std::vector<V> values_;
    Slots slots_;
};

struct MergeIndex {
    hardening::SharedKey entry_key;
    IdTable<MergeFolder> folders;  // pre-order
    // A folder's own entries before those of its subfolders, so walking them in order needs no
    // lookups.
    IdTable<MergeEntry> entries;
};

// An entry chosen for the result. A version kept as it is stays in its vault until the result is
// assembled, where it is copied, or moved by the moving form, once into its place; a conflict copy
// owns its record from the start, since it gets a new id and title.
struct KeptEntry {
    // The indexed entry: the kept version itself, or the one a conflict copy was made from. Its
    // plaintext is opened only when a fingerprint or a re-seal under another key needs it.
    const MergeEntry* source = nullptr;
    std::string_view folder_id;
    std::uint64_t seq = 0;
    // On the heap, so that the texts a slot set views stay put when the list moves.
    std::unique_ptr<vault::PasswordEntry> copy;

    const vault::PasswordEntry& entry() const { return copy ? *copy : *source->entry; }
    const std::optional<vault::WipedText>& password() const { return source->password(); }
};

using FolderMap = std::unordered_map<std::string_view, MergeFolder>;
using ChildrenMap = std::unordered_map<std::string_view, std::vector<std::string_view>>;
using EntriesByFolder = std::unordered_map<std::string_view, std::vector<vault::PasswordEntry>>;

// " (Conflict Copy)": appended to the title of the losing version of an entry edited on both sides.
inline constexpr std::string_view kConflictCopySuffix = " (Conflict Copy)";

// The index of a vault; its passwords open with the vault's own entry key, which the index holds.
MergeIndex index_vault(const vault::Vault& v, const hardening::LockedKey& master_key);
// The same with the entry key given, so that indexes whose keys are equal can share one.
MergeIndex index_vault(const vault::Vault& v, hardening::SharedKey entry_key);
// Records the folders of the subtree in pre-order (first occurrence of an id wins), then their
// entries in the same order: a folder's own entries before those of its subfolders.
void index_folder(const vault::Folder& folder, std::optional<std::string_view> reached_from,
                  const hardening::LockedKey& entry_key, MergeIndex& index);

// Same folder, title, user name, url, notes and password (plaintexts when both open, stored texts
// when neither does, unequal when only one does). Ids, hash and last_modified are not compared.
// The same sealed text under equal keys is the same password whether or not it opens, so only
// entries whose sealed texts differ are opened.
bool entries_equal(const MergeEntry& a, const MergeEntry& b);
// The same without the folder.
bool entry_fields_equal(const MergeEntry& a, const MergeEntry& b);

// Appends the entry (borrowed, not copied) with the counter as its seq, then advances the counter.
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
