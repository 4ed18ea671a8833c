#include "merge.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

#include "byte_text.h"
#include "random.h"

namespace tarnwick::merge {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_increment(std::uint64_t n) { return n == kMaxU64 ? n : n + 1; }

bool optional_text_equal(const std::optional<vault::WipedText>& a, const std::optional<vault::WipedText>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || *a == *b;
}

// The text a fingerprint covers as the password: the plaintext, or the sealed text of an entry
// that does not open.
std::span<const unsigned char> fingerprint_password(const KeptEntry& k) {
    if (const std::optional<vault::WipedText>& plain = k.password()) return plain->bytes();
    const std::string& sealed = k.entry().encrypted_password_b64;
    return byte_text::as_bytes(sealed);
}

// How far ahead of the entry being decided or copied its record and then its texts are asked
// for: far enough for the memory to answer in time, near enough that the lines are still in the
// cache when used. The texts' addresses are in the record, so the record goes first.
constexpr std::size_t kTextsAhead = 8;
constexpr std::size_t kRecordsAhead = 2 * kTextsAhead;

void prefetch_record(const vault::PasswordEntry& e) {
    const auto* bytes = reinterpret_cast<const char*>(&e);
    for (std::size_t at = 0; at < sizeof e; at += 64) __builtin_prefetch(bytes + at);
}

// The texts entries_equal and a copy of the entry read. At 100,000 entries a side they lie in
// more memory than the cache holds, and every one would otherwise be a stall.
void prefetch_texts(const vault::PasswordEntry& e) {
    __builtin_prefetch(e.id.data());
    __builtin_prefetch(e.title.view().data());
    __builtin_prefetch(e.username.view().data());
    __builtin_prefetch(e.encrypted_password_b64.data());
    if (e.url) __builtin_prefetch(e.url->view().data());
    if (e.notes) __builtin_prefetch(e.notes->view().data());
}

// For a walk through `entries` that has reached `next`.
template <class Entries, class EntryOf>
void prefetch_ahead(const Entries& entries, std::size_t next, EntryOf entry_of) {
    if (next + kRecordsAhead < entries.size()) prefetch_record(entry_of(entries[next + kRecordsAhead]));
    if (next + kTextsAhead < entries.size()) prefetch_texts(entry_of(entries[next + kTextsAhead]));
}

const vault::PasswordEntry& indexed_entry(const MergeEntry& e) { return *e.entry; }

// Finds entries of an index by id, trying first the entry after the previous hit. The three
// vaults of a merge mostly list their entries in the same order, so most lookups are one
// comparison instead of a hash and a trip through the map; the map answers the rest.
class InOrderLookup {
  public:
    explicit InOrderLookup(const MergeIndex& index) : index_(index) {}
    const MergeEntry* find(std::string_view id) {
        const IdTable<MergeEntry>& entries = index_.entries;
        if (next_ < entries.size() && entries.key(next_) == id) return &entries[next_++];
        const MergeEntry* e = entries.find(id);
        if (e != nullptr) next_ = e->order + 1;
        return e;
    }
    // For the entries expected some lookups from now.
    void prefetch() const { prefetch_ahead(index_.entries, next_, indexed_entry); }

  private:
    const MergeIndex& index_;
    std::size_t next_ = 0;
};

void count_tree(const vault::Folder& f, std::size_t& folders, std::size_t& entries) {
    ++folders;
    entries += f.entries.size();
    for (const vault::Folder& sub : f.subfolders) count_tree(sub, folders, entries);
}

struct SlotHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
        const std::size_t h = std::hash<std::string_view>{}(p.first);
        return h ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
    }
};
// (folder id, title) or (folder id, fingerprint); the views point into kept entries or the vaults.
using SlotSet = std::unordered_set<std::pair<std::string_view, std::string_view>, SlotHash>;

// Everything one merge decides, between the indexes and the assembled vault.
class Merge {
  public:
    // Without an ancestor (an empty base index) nothing tells which side's version is the newer
    // edit: the remote stands as it is, and a local version that differs from it becomes a copy.
    Merge(const vault::Vault& local, const vault::Vault& remote, const hardening::LockedKey& master_key,
          const MergeIndex& b, const MergeIndex& l, const MergeIndex& r, bool no_ancestor)
        : local_(local),
          remote_(remote),
          master_key_(master_key),
          b_(b),
          l_(l),
          r_(r),
          no_ancestor_(no_ancestor),
          remote_not_older_(no_ancestor || remote.updated_at >= local.updated_at),
          root_id_(local.root.id.view()) {}

    void decide_entries();
    void filter_conflict_copies();
    void decide_folders();
    void restore_deleted_parents();
    std::vector<std::string_view> resolve_parents();
    void break_cycles(const std::vector<std::string_view>& sorted_ids);
    void limit_depth(const std::vector<std::string_view>& sorted_ids);
    // The folders alone. The depth is checked on them before place_entries, so that a merge taking
    // its sides' entries over fails before it has taken any.
    vault::Folder build_tree() const;
    // Copies each kept entry into its folder of the tree, or with take_entries moves it there.
    void place_entries(vault::Folder& root, const hardening::LockedKey& merged_entry_key, bool take_entries);

    MergeOutcome counters;  // the vault is filled in by the caller

  private:
    void decide_entry(const MergeEntry* b, const MergeEntry* l, const MergeEntry* r);
    // Where a kept version comes from, for the counters.
    enum class Origin : std::uint8_t { Local, RemoteOverLocal, RemoteOnly };
    void keep(const MergeEntry& e, Origin origin);
    void keep_newer(const MergeEntry& l, const MergeEntry& r);
    void conflict(const MergeEntry& l, const MergeEntry& r);
    std::string fingerprint(const KeptEntry& k) const;

    template <class T>
    T pick(const T& base, const T& local, const T& remote) const {
        if (local == base && remote != base) return remote;
        if (remote == base && local != base) return local;
        if (local == remote) return local;
        return remote_not_older_ ? remote : local;
    }
    void record(std::string_view id, const MergeFolder& chosen, std::uint64_t seq) {
        merged_.insert_or_assign(id, MergeFolder{id, chosen.name, chosen.parent, seq});
    }

    const vault::Vault& local_;
    const vault::Vault& remote_;
    const hardening::LockedKey& master_key_;
    const MergeIndex& b_;
    const MergeIndex& l_;
    const MergeIndex& r_;
    const bool no_ancestor_;
    const bool remote_not_older_;  // ties between the sides go to the remote
    const std::string_view root_id_;

    std::vector<KeptEntry> kept_;
    std::vector<KeptEntry> candidates_;
    // The folders holding a kept entry. A conflict copy goes beside its kept winner, so the
    // candidates add none.
    std::unordered_set<std::string_view> holding_;
    std::string_view last_kept_folder_;
    // Positions in kept_ of the titles that end in kConflictCopySuffix.
    std::vector<std::size_t> kept_with_suffix_;
    mutable std::optional<vault::Fingerprinter> fingerprints_;  // made on the first fingerprint
    std::uint64_t seq_ = 0;
    FolderMap merged_;
    FolderMap deleted_;
};

// ---- Entries

void Merge::decide_entries() {
    kept_.reserve(std::max(l_.entries.size(), r_.entries.size()));
    // Each id once, at its first appearance in local's, remote's, then base's order. An index
    // holds every id once, so the remote ids left after local's are those local lacks, and the
    // base ids left after both were deleted on both sides: nothing to keep.
    std::vector<bool> remote_decided(r_.entries.size());
    InOrderLookup in_base(b_), in_remote(r_);
    for (const MergeEntry& l : l_.entries) {
        prefetch_ahead(l_.entries, l.order, indexed_entry);
        in_base.prefetch();
        in_remote.prefetch();
        const std::string_view id = l.entry->id;
        const MergeEntry* r = in_remote.find(id);
        if (r) remote_decided[r->order] = true;
        decide_entry(in_base.find(id), &l, r);
    }
    // By position, so that the records of the remote entries local had are not fetched again.
    InOrderLookup in_base_again(b_);
    for (std::size_t position = 0; position < r_.entries.size(); ++position)
        if (!remote_decided[position]) {
            const MergeEntry& r = r_.entries[position];
            decide_entry(in_base_again.find(r.entry->id), nullptr, &r);
        }
}

void Merge::decide_entry(const MergeEntry* b, const MergeEntry* l, const MergeEntry* r) {
    if (b == nullptr) {
        if (l && r) {
            if (entries_equal(*l, *r))
                keep_newer(*l, *r);
            else if (no_ancestor_ && entry_fields_equal(*l, *r))
                keep(*r, Origin::RemoteOverLocal);  // only its place differs: a copy would hold nothing new
            else
                conflict(*l, *r);
        } else if (l) {
            keep(*l, Origin::Local);
        } else if (r) {
            keep(*r, Origin::RemoteOnly);
        }
        return;
    }
    if (l && r) {
        const bool local_unchanged = entries_equal(*l, *b);
        const bool remote_unchanged = entries_equal(*r, *b);
        if (local_unchanged && !remote_unchanged)
            keep(*r, Origin::RemoteOverLocal);
        else if (remote_unchanged)
            keep(*l, Origin::Local);
        else if (entries_equal(*l, *r))
            keep_newer(*l, *r);
        else
            conflict(*l, *r);
    } else if (l) {
        if (entries_equal(*l, *b))
            ++counters.entries_deleted;  // deleted on the remote side
        else
            keep(*l, Origin::Local);
    } else if (r) {
        // Deleted locally: gone unless the remote side changed it since.
        if (!entries_equal(*r, *b)) keep(*r, Origin::RemoteOnly);
    }
}

void Merge::keep(const MergeEntry& e, Origin origin) {
    keep_entry(kept_, seq_, e);
    // Noted now, while deciding the entry has its texts in the cache: a later pass over 100,000
    // kept entries would fetch them all again for these few facts.
    if (kept_.size() == 1 || e.folder_id != last_kept_folder_) {
        // Kept entries come a folder at a time: a run needs one insert. The ids are compared, not
        // the views, since the sides' views of one folder's id differ and alternate with the side
        // each entry is kept from.
        holding_.insert(e.folder_id);
        last_kept_folder_ = e.folder_id;
    }
    if (e.entry->title.view().ends_with(kConflictCopySuffix)) kept_with_suffix_.push_back(kept_.size() - 1);
    if (origin == Origin::RemoteOnly) ++counters.entries_added_from_remote;
    if (origin == Origin::RemoteOverLocal) ++counters.entries_taken_from_remote;
}

void Merge::keep_newer(const MergeEntry& l, const MergeEntry& r) {
    if (r.entry->last_modified > l.entry->last_modified)
        keep(r, Origin::RemoteOverLocal);
    else
        keep(l, Origin::Local);
}

void Merge::conflict(const MergeEntry& l, const MergeEntry& r) {
    const std::uint64_t lm = l.entry->last_modified;
    const std::uint64_t rm = r.entry->last_modified;
    const bool remote_wins = no_ancestor_ || rm > lm || (rm == lm && remote_not_older_);
    const MergeEntry& winner = remote_wins ? r : l;
    const MergeEntry& loser = remote_wins ? l : r;
    keep(winner, remote_wins ? Origin::RemoteOverLocal : Origin::Local);

    KeptEntry copy;
    copy.copy = std::make_unique<vault::PasswordEntry>(*loser.entry);
    const random::UuidText id = random::uuid_v4();
    copy.copy->id.assign(id.data(), id.size());
    copy.copy->title = conflict_copy_title(loser.entry->title.view());
    // Beside the kept version, so the user finds both in one place.
    copy.folder_id = winner.folder_id;
    copy.source = &loser;
    copy.seq = seq_++;
    candidates_.push_back(std::move(copy));
}

std::string Merge::fingerprint(const KeptEntry& k) const {
    // The URL and the notes count too: a copy that differs from an existing one only there holds
    // an edit found nowhere else, and discarding it would lose that edit.
    const auto text = [](const std::optional<vault::WipedText>& t) { return t ? t->view() : std::string_view(); };
    const vault::PasswordEntry& e = k.entry();
    // One fingerprint key for the merge: entry_fingerprint derives it, into a locked page of its
    // own, at every call.
    if (!fingerprints_) fingerprints_.emplace(master_key_);
    return (*fingerprints_)(e.title.view(), e.username.view(), fingerprint_password(k)) +
           (*fingerprints_)(text(e.url), text(e.notes), {});
}

void Merge::filter_conflict_copies() {
    if (candidates_.empty()) return;
    // A fingerprint covers the title, so two entries can only share a (folder, fingerprint) pair
    // when they share the folder and the title. Only entries in a (folder, title) slot that some
    // other kept entry or candidate also occupies are fingerprinted: each fingerprint derives a key
    // into a locked page, and a fresh conflict's copy usually has its slot to itself.
    std::unordered_map<std::pair<std::string_view, std::string_view>, std::size_t, SlotHash> occupancy;
    for (const KeptEntry& c : candidates_) ++occupancy[{c.folder_id, c.entry().title.view()}];
    std::vector<const KeptEntry*> kept_in_slots;
    // Every candidate's title ends with the suffix, which settles most kept entries unhashed.
    for (const std::size_t position : kept_with_suffix_) {
        const KeptEntry& k = kept_[position];
        const std::string_view title = k.entry().title.view();
        auto it = occupancy.find({k.folder_id, title});
        if (it == occupancy.end()) continue;
        ++it->second;
        kept_in_slots.push_back(&k);
    }
    auto shared_slot = [&](const KeptEntry& e) { return occupancy.at({e.folder_id, e.entry().title.view()}) > 1; };

    std::vector<std::string> fingerprints;  // owns the texts the set points to; never reallocates
    fingerprints.reserve(kept_in_slots.size() + candidates_.size());
    SlotSet seen;
    auto first_in_slot = [&](const KeptEntry& e) {
        fingerprints.push_back(fingerprint(e));
        return seen.emplace(e.folder_id, fingerprints.back()).second;
    };
    for (const KeptEntry* k : kept_in_slots) first_in_slot(*k);

    // The accepted copies stay in their own list, in seq order like the kept list; placing the
    // entries merges the two by seq.
    // Decided before anything moves: the slot and fingerprint sets hold views into the
    // candidates' own texts, which moving a later candidate over a discarded one would free.
    std::vector<char> keep(candidates_.size(), 1);
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        if (shared_slot(candidates_[i]) && !first_in_slot(candidates_[i])) keep[i] = 0;
    }
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        if (keep[i] == 0) continue;
        if (accepted != i) candidates_[accepted] = std::move(candidates_[i]);
        ++accepted;
    }
    candidates_.resize(accepted);
    counters.conflict_copies = accepted;
}

// ---- Folders

void Merge::decide_folders() {
    // The root keeps local's id; its name is picked like any other folder's.
    const std::string_view local_name = local_.root.name.view();
    const std::string_view remote_name = remote_.root.name.view();
    const MergeFolder* base_root = b_.folders.find(root_id_);
    const std::string_view root_name = base_root                   ? pick(base_root->name, local_name, remote_name)
                                       : local_name == remote_name ? local_name
                                       : remote_not_older_         ? remote_name
                                                                   : local_name;
    merged_.emplace(root_id_, MergeFolder{root_id_, root_name, std::nullopt, 0});

    std::unordered_set<std::string_view> seen{root_id_};
    std::uint64_t seq = 0;
    for (const MergeIndex* index : {&l_, &r_, &b_}) {
        for (std::size_t position = 0; position < index->folders.size(); ++position) {
            const std::string_view id = index->folders.key(position);
            if (!seen.insert(id).second) continue;
            ++seq;
            const MergeFolder* b = b_.folders.find(id);
            const MergeFolder* l = l_.folders.find(id);
            const MergeFolder* r = r_.folders.find(id);
            if (b == nullptr) {
                if (l && r)
                    record(id, remote_not_older_ ? *r : *l, seq);
                else if (l || r)
                    record(id, l ? *l : *r, seq);
            } else if (l && r) {
                record(id, MergeFolder{id, pick(b->name, l->name, r->name), pick(b->parent, l->parent, r->parent)},
                       seq);
            } else if (l || r) {
                const MergeFolder& kept_side = l ? *l : *r;
                const bool changed = kept_side.name != b->name || kept_side.parent != b->parent;
                if (changed || holding_.contains(id))
                    record(id, kept_side, seq);
                else
                    deleted_.insert_or_assign(id, MergeFolder{id, kept_side.name, kept_side.parent, seq});
            }
        }
    }
}

void Merge::restore_deleted_parents() {
    // Walking up from every surviving folder restores the same folders as repeating the
    // collect-and-move round until nothing is left to restore.
    std::vector<std::string_view> start;
    start.reserve(merged_.size());
    for (const auto& [id, f] : merged_) start.push_back(id);
    for (std::string_view id : start) {
        std::optional<std::string_view> parent = merged_.at(id).parent;
        while (parent) {
            auto it = deleted_.find(*parent);
            if (it == deleted_.end()) break;
            const MergeFolder restored = it->second;
            deleted_.erase(it);
            merged_.emplace(restored.id, restored);
            parent = restored.parent;
        }
    }
}

std::vector<std::string_view> Merge::resolve_parents() {
    std::vector<std::string_view> sorted;
    sorted.reserve(merged_.size());
    for (const auto& [id, f] : merged_)
        if (id != root_id_) sorted.push_back(id);
    std::sort(sorted.begin(), sorted.end());
    for (std::string_view id : sorted) {
        MergeFolder& f = merged_.at(id);
        std::string_view parent = resolve_parent(f.parent, l_, r_, b_, merged_, root_id_);
        if (parent == id) parent = root_id_;
        f.parent = parent;
    }
    return sorted;
}

void Merge::break_cycles(const std::vector<std::string_view>& sorted_ids) {
    for (std::string_view id : sorted_ids) {
        std::unordered_set<std::string_view> visited{id};
        std::string_view cur = id;
        for (;;) {
            auto it = merged_.find(cur);
            if (it == merged_.end() || !it->second.parent) break;
            const std::string_view p = *it->second.parent;
            if (p == root_id_) break;
            if (!visited.insert(p).second) {
                it->second.parent = root_id_;
                break;
            }
            cur = p;
        }
    }
}

void Merge::limit_depth(const std::vector<std::string_view>& sorted_ids) {
    std::vector<std::string_view> chain;
    for (bool changed = true; changed;) {
        changed = false;
        for (std::string_view id : sorted_ids) {
            chain.clear();
            std::string_view cur = id;
            // After break_cycles every chain ends at the root; the length bound only guards that.
            while (chain.size() <= merged_.size()) {
                chain.push_back(cur);
                auto it = merged_.find(cur);
                if (it == merged_.end() || !it->second.parent) break;
                const std::string_view p = *it->second.parent;
                if (p == root_id_ || p == cur) break;
                cur = p;
            }
            if (chain.size() <= vault::kMaxFolderDepth) continue;
            // chain[i] lies at depth chain.size() - i: the folder goes under its depth-15 ancestor.
            merged_.at(id).parent = chain[chain.size() - (vault::kMaxFolderDepth - 1)];
            changed = true;
        }
    }
}

vault::Folder Merge::build_tree() const {
    std::vector<const MergeFolder*> ordered;
    ordered.reserve(merged_.size());
    for (const auto& [id, f] : merged_)
        if (id != root_id_) ordered.push_back(&f);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const MergeFolder* a, const MergeFolder* b) { return a->seq < b->seq; });
    ChildrenMap children;
    for (const MergeFolder* f : ordered) children[f->parent.value_or(root_id_)].push_back(f->id);
    EntriesByFolder no_entries;
    return build_folder(root_id_, merged_, children, no_entries);
}

void Merge::place_entries(vault::Folder& root, const hardening::LockedKey& merged_entry_key, bool take_entries) {
    // Both lists are in seq order already, so merging them is the sort by seq; copies then stand
    // directly after their winners. Pointers are merged, not the entries themselves.
    std::vector<KeptEntry*> kept_list, copies, ordered_entries;
    kept_list.reserve(kept_.size());
    for (KeptEntry& k : kept_) kept_list.push_back(&k);
    copies.reserve(candidates_.size());
    for (KeptEntry& c : candidates_) copies.push_back(&c);
    ordered_entries.resize(kept_list.size() + copies.size());
    std::merge(kept_list.begin(), kept_list.end(), copies.begin(), copies.end(), ordered_entries.begin(),
               [](const KeptEntry* a, const KeptEntry* b) { return a->seq < b->seq; });
    // A sealed text already under the merged key stays as it is: opening and sealing it again
    // would change nothing but its nonce. The three indexes hold at most three keys.
    const hardening::LockedKey* same_as_merged = nullptr;
    const hardening::LockedKey* other_than_merged[3] = {};
    const auto under_merged_key = [&](const hardening::LockedKey* key) {
        if (key == nullptr) return false;
        if (key == &merged_entry_key || key == same_as_merged) return true;
        for (const hardening::LockedKey* other : other_than_merged)
            if (other == key) return false;
        if (hardening::keys_equal(*key, merged_entry_key)) {
            same_as_merged = key;
            return true;
        }
        for (const hardening::LockedKey*& slot : other_than_merged)
            if (slot == nullptr) {
                slot = key;
                break;
            }
        return false;
    };
    // The tree is complete, so its folders stay where they are while their lists fill.
    std::unordered_map<std::string_view, vault::Folder*> folder_of;
    folder_of.reserve(merged_.size());
    const auto note_folders = [&](const auto& self, vault::Folder& f) -> void {
        folder_of.emplace(f.id.view(), &f);
        for (vault::Folder& sub : f.subfolders) self(self, sub);
    };
    note_folders(note_folders, root);
    // Each entry goes once, straight into its folder's list, sized beforehand by a first pass: a
    // 100,000-entry merge otherwise spends more on moving and regrowing the lists than on
    // deciding anything.
    std::unordered_map<std::string_view, std::size_t> list_of;  // merged folder -> its list's number
    std::vector<std::vector<vault::PasswordEntry>*> lists;
    std::vector<std::size_t> list_size;
    std::vector<std::size_t> list_number(ordered_entries.size());
    std::string_view run_folder;
    std::size_t run_list = 0;
    for (std::size_t i = 0; i < ordered_entries.size(); ++i) {
        const std::string_view from = ordered_entries[i]->folder_id;
        // Entries come a folder at a time: a run needs one lookup (ids compared as in Merge::keep).
        if (i == 0 || from != run_folder) {
            const std::string_view folder =
                merged_.contains(from) ? from : resolve_parent(from, l_, r_, b_, merged_, root_id_);
            auto [it, added] = list_of.try_emplace(folder, lists.size());
            if (added) {
                lists.push_back(&folder_of.at(folder)->entries);
                list_size.push_back(0);
            }
            run_folder = from;
            run_list = it->second;
        }
        list_number[i] = run_list;
        ++list_size[run_list];
    }
    for (std::size_t n = 0; n < lists.size(); ++n) lists[n]->reserve(list_size[n]);
    for (std::size_t i = 0; i < ordered_entries.size(); ++i) {
        const auto entry_of = [](const KeptEntry* e) -> const vault::PasswordEntry& { return e->entry(); };
        if (!take_entries)
            prefetch_ahead(ordered_entries, i, entry_of);
        else if (i + kRecordsAhead < ordered_entries.size())
            // Moving an entry reads its record and none of the texts the record points to.
            prefetch_record(entry_of(ordered_entries[i + kRecordsAhead]));
        KeptEntry& k = *ordered_entries[i];
        // Opened before the entry is placed: a taken entry leaves nothing behind to open.
        const std::optional<vault::WipedText>* reseal = nullptr;
        if (!under_merged_key(k.source->entry_key))
            if (const std::optional<vault::WipedText>& plain = k.password()) reseal = &plain;
        std::vector<vault::PasswordEntry>& list = *lists[list_number[i]];
        if (k.copy)
            list.push_back(std::move(*k.copy));
        else if (take_entries)
            // Every kept version is local's or remote's, never base's, and the caller handed both
            // over: the index reads them through const only because it serves both forms.
            list.push_back(std::move(const_cast<vault::PasswordEntry&>(*k.source->entry)));
        else
            list.push_back(*k.source->entry);
        if (reseal != nullptr) list.back().set_password((*reseal)->bytes(), merged_entry_key);
    }
    kept_.clear();
    candidates_.clear();
}

}  // namespace

// ---- Index

MergeIndex index_vault(const vault::Vault& v, const hardening::LockedKey& master_key) {
    return index_vault(v, v.entry_key(master_key));
}

namespace {

// One folder's entries, as the walk meets them.
struct EntryRun {
    std::span<const vault::PasswordEntry> entries;
    std::string_view folder_id;
};

// Records the folders of the subtree in walk order and lists their entries' runs, touching no entry.
void walk_folder(const vault::Folder& folder, std::optional<std::string_view> reached_from, MergeIndex& index,
                 std::vector<EntryRun>& runs) {
    const std::string_view id = folder.id.view();
    index.folders.try_emplace(id, MergeFolder{id, folder.name.view(), reached_from, index.folders.size()});
    if (!folder.entries.empty()) runs.push_back({folder.entries, id});
    for (const vault::Folder& sub : folder.subfolders) walk_folder(sub, id, index, runs);
}

// A position in the entries of a walk, run by run.
class RunCursor {
  public:
    explicit RunCursor(const std::vector<EntryRun>& runs) : runs_(runs) {}
    bool done() const { return run_ == runs_.size(); }
    const vault::PasswordEntry& entry() const { return runs_[run_].entries[at_]; }
    std::string_view folder_id() const { return runs_[run_].folder_id; }
    void advance() {
        if (++at_ == runs_[run_].entries.size()) {
            ++run_;
            at_ = 0;
        }
    }

  private:
    const std::vector<EntryRun>& runs_;
    std::size_t run_ = 0;
    std::size_t at_ = 0;
};

// Adds the entries of the runs in order. Each add needs the entry's record, then its id's text,
// then the slot of the id's hash, each found through the one before: at 100,000 entries none of
// them is in the cache, so each is asked for ahead of its add, the record furthest. The lead runs
// across folders, since a folder's hundred entries would otherwise start cold every time.
void index_entries(const std::vector<EntryRun>& runs, const hardening::LockedKey& entry_key,
                   IdTable<MergeEntry>& entries) {
    constexpr std::size_t kIdRecordsAhead = 64;
    constexpr std::size_t kIdTextsAhead = 32;
    constexpr std::size_t kIdSlotsAhead = 8;
    RunCursor record_ahead(runs), text_ahead(runs), slot_ahead(runs), adding(runs);
    std::array<std::uint64_t, kIdSlotsAhead> hashes{};  // of the kIdSlotsAhead entries from the one being added
    std::size_t hashed = 0;
    const auto step_record = [&] {
        if (record_ahead.done()) return;
        __builtin_prefetch(&record_ahead.entry().id);
        record_ahead.advance();
    };
    const auto step_text = [&] {
        if (text_ahead.done()) return;
        __builtin_prefetch(text_ahead.entry().id.data());
        text_ahead.advance();
    };
    const auto step_slot = [&] {
        if (slot_ahead.done()) return;
        const std::uint64_t h = IdTable<MergeEntry>::hash(slot_ahead.entry().id);
        hashes[hashed++ % kIdSlotsAhead] = h;
        entries.prefetch(h);
        slot_ahead.advance();
    };
    for (std::size_t i = 0; i < kIdRecordsAhead; ++i) step_record();
    for (std::size_t i = 0; i < kIdTextsAhead; ++i) step_text();
    for (std::size_t i = 0; i < kIdSlotsAhead; ++i) step_slot();
    for (std::size_t added = 0; !adding.done(); ++added, adding.advance()) {
        step_record();
        step_text();
        const std::uint64_t h = hashes[added % kIdSlotsAhead];
        step_slot();
        const vault::PasswordEntry& e = adding.entry();
        entries.try_emplace(e.id, MergeEntry{&e, adding.folder_id(), &entry_key, entries.size(), {}}, h);
    }
}

}  // namespace

MergeIndex index_vault(const vault::Vault& v, hardening::SharedKey entry_key) {
    MergeIndex index;
    // Sized up front: rehashing a 100,000-entry map while filling it costs more than this walk.
    std::size_t folders = 0, entries = 0;
    count_tree(v.root, folders, entries);
    index.folders.reserve(folders);
    index.entries.reserve(entries);
    index.entry_key = std::move(entry_key);
    index_folder(v.root, std::nullopt, *index.entry_key, index);
    return index;
}

void index_folder(const vault::Folder& folder, std::optional<std::string_view> reached_from,
                  const hardening::LockedKey& entry_key, MergeIndex& index) {
    std::vector<EntryRun> runs;
    walk_folder(folder, reached_from, index, runs);
    index_entries(runs, entry_key, index.entries);
}

// ---- Entry rules

const std::optional<vault::WipedText>& MergeEntry::password() const {
    if (!opened) {
        opened = std::make_unique<std::optional<vault::WipedText>>();
        if (entry_key != nullptr)
            if (std::optional<SecretString> plain = entry->decrypt_password(*entry_key))
                opened->emplace(std::move(*plain));
    }
    return *opened;
}

bool entries_equal(const MergeEntry& a, const MergeEntry& b) {
    return a.folder_id == b.folder_id && entry_fields_equal(a, b);
}

bool entry_fields_equal(const MergeEntry& a, const MergeEntry& b) {
    const vault::PasswordEntry& x = *a.entry;
    const vault::PasswordEntry& y = *b.entry;
    if (x.title != y.title || x.username != y.username) return false;
    if (!optional_text_equal(x.url, y.url) || !optional_text_equal(x.notes, y.notes)) return false;
    const bool same_key = a.entry_key != nullptr && b.entry_key != nullptr &&
                          (a.entry_key == b.entry_key || hardening::keys_equal(*a.entry_key, *b.entry_key));
    if (same_key && x.encrypted_password_b64 == y.encrypted_password_b64) return true;
    const std::optional<vault::WipedText>& pa = a.password();
    const std::optional<vault::WipedText>& pb = b.password();
    if (pa && pb) return *pa == *pb;
    if (!pa && !pb) return x.encrypted_password_b64 == y.encrypted_password_b64;
    return false;
}

void keep_entry(std::vector<KeptEntry>& kept, std::uint64_t& seq, const MergeEntry& e) {
    kept.push_back(KeptEntry{&e, e.folder_id, seq, nullptr});
    ++seq;
}

vault::WipedText conflict_copy_title(std::string_view title) {
    if (title.ends_with(kConflictCopySuffix)) return vault::WipedText(title);
    SecretString out(title.size() + kConflictCopySuffix.size());
    out.append(title);
    out.append(kConflictCopySuffix);
    return vault::WipedText(std::move(out));
}

// ---- Folder rules

std::string_view resolve_parent(std::optional<std::string_view> candidate, const MergeIndex& local,
                                const MergeIndex& remote, const MergeIndex& base, const FolderMap& merged,
                                std::string_view root_id) {
    if (!candidate) return root_id;
    std::string_view cur = *candidate;
    std::unordered_set<std::string_view> visited;
    for (;;) {
        if (merged.contains(cur)) return cur;
        if (!visited.insert(cur).second) return root_id;
        const MergeFolder* known = local.folders.find(cur);
        if (known == nullptr) known = remote.folders.find(cur);
        if (known == nullptr) known = base.folders.find(cur);
        if (known == nullptr || !known->parent) return root_id;
        cur = *known->parent;
    }
}

vault::Folder build_folder(std::string_view id, const FolderMap& merged, const ChildrenMap& children,
                           EntriesByFolder& entries_by_folder) {
    const MergeFolder& f = merged.at(id);
    vault::Folder out;
    out.id = f.id;
    out.name = f.name;
    if (auto kids = children.find(id); kids != children.end()) {
        out.subfolders.reserve(kids->second.size());
        for (std::string_view child : kids->second)
            out.subfolders.push_back(build_folder(child, merged, children, entries_by_folder));
    }
    if (auto it = entries_by_folder.find(id); it != entries_by_folder.end()) out.entries = std::move(it->second);
    return out;
}

// ---- The merge

namespace {

// Every form of the merge. With take_entries the kept entries move out of local and remote, so
// every way to fail comes before place_entries. Without a base the ancestor is an empty index:
// every entry and folder then counts as added on the side that has it.
Result<MergeOutcome, storage::StorageError> merge_sides(const vault::Vault* base, const vault::Vault& local,
                                                        const vault::Vault& remote,
                                                        const hardening::LockedKey& master_key, bool take_entries) {
    const vault::WipedText vault_id = local.effective_vault_id();
    if (remote.effective_vault_id() != vault_id) return fail(storage::StorageError::different_vault());
    if (base != nullptr && base->effective_vault_id() != vault_id)
        return fail(storage::StorageError::different_vault());

    // One key object for sides whose entry keys are equal: entries_equal then settles equal
    // sealed texts by comparing pointers rather than key bytes, once per entry pair.
    hardening::SharedKey local_key = local.entry_key(master_key);
    const hardening::SharedKey base_key = base != nullptr ? base->entry_key(master_key) : local_key;
    if (hardening::keys_equal(*local_key, *base_key)) local_key = base_key;
    hardening::SharedKey remote_key = remote.entry_key(master_key);
    if (hardening::keys_equal(*remote_key, *local_key))
        remote_key = local_key;
    else if (hardening::keys_equal(*remote_key, *base_key))
        remote_key = base_key;
    MergeIndex b;
    if (base != nullptr) {
        b = index_vault(*base, base_key);
    } else {
        b.entry_key = base_key;
    }
    const MergeIndex l = index_vault(local, std::move(local_key));
    const MergeIndex r = index_vault(remote, std::move(remote_key));

    Merge m(local, remote, master_key, b, l, r, base == nullptr);
    m.decide_entries();
    m.filter_conflict_copies();
    m.decide_folders();
    m.restore_deleted_parents();
    const std::vector<std::string_view> sorted_ids = m.resolve_parents();
    m.break_cycles(sorted_ids);
    m.limit_depth(sorted_ids);

    MergeOutcome out = std::move(m.counters);
    vault::Vault& v = out.vault;
    v.version = local.version >= 4 || remote.version >= 4 ? 4 : 3;
    v.root = m.build_tree();
    if (auto depth = vault::check_nesting_depth(v.root); !depth.has_value())
        return fail(storage::vault_error_to_format(depth.error()));
    {
        // The version just set decides the key, as it will when the merged vault is opened.
        const hardening::SharedKey entry_key = v.entry_key(master_key);
        m.place_entries(v.root, *entry_key, take_entries);
    }

    v.vault_id = vault_id;
    if (local.created_at == 0 || remote.created_at == 0)
        v.created_at = std::max(local.created_at, remote.created_at);
    else
        v.created_at = std::min(local.created_at, remote.created_at);
    v.updated_at = saturating_increment(std::max({unix_now_secs(), local.updated_at, remote.updated_at}));
    v.serial_number = saturating_increment(std::max(local.serial_number, remote.serial_number));
    v.salt = local.salt;
    v.google_account_email = local.google_account_email ? local.google_account_email : remote.google_account_email;
    return out;
}

}  // namespace

Result<MergeOutcome, storage::StorageError> merge_vaults(const vault::Vault& base, const vault::Vault& local,
                                                         const vault::Vault& remote,
                                                         const hardening::LockedKey& master_key) {
    return merge_sides(&base, local, remote, master_key, false);
}

Result<MergeOutcome, storage::StorageError> merge_vaults(const vault::Vault& base, vault::Vault&& local,
                                                         vault::Vault&& remote,
                                                         const hardening::LockedKey& master_key) {
    return merge_sides(&base, local, remote, master_key, true);
}

Result<MergeOutcome, storage::StorageError> merge_without_ancestor(const vault::Vault& local,
                                                                   const vault::Vault& remote,
                                                                   const hardening::LockedKey& master_key) {
    return merge_sides(nullptr, local, remote, master_key, false);
}

Result<MergeOutcome, storage::StorageError> merge_without_ancestor(vault::Vault&& local, vault::Vault&& remote,
                                                                   const hardening::LockedKey& master_key) {
    return merge_sides(nullptr, local, remote, master_key, true);
}

}  // namespace tarnwick::merge
