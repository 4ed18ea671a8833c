// Putting an imported folder into the vault: the merge by folder names that keeps the tree within
// the depth limit, and the removal of entries the vault or the import already holds. Walks that
// follow the imported tree use explicit stacks, since an import may nest far deeper than a vault.
#include <algorithm>
#include <utility>

#include "vault.h"

namespace tarnwick::vault {

namespace {

// Moves the entries of `from` into `into` in order, leaving out those whose fingerprint is seen.
void take_entries(Folder& from, Folder& into, FingerprintSet& seen, const Fingerprinter& fingerprints,
                  const hardening::LockedKey& entry_key, ImportCounts& counts) {
    for (PasswordEntry& e : from.entries) {
        if (seen.insert(fingerprints.of(e, entry_key)).second) {
            into.entries.push_back(std::move(e));
            ++counts.added;
        } else {
            ++counts.skipped;
        }
    }
    from.entries.clear();
}

}  // namespace

ImportCounts Folder::merge_imported(Folder imported, const Fingerprinter& fingerprints,
                                    const hardening::LockedKey& entry_key, std::size_t depth) {
    ImportCounts counts;
    // Only this folder's own entries: a credential filed in another folder is added again here.
    FingerprintSet seen;
    for (const PasswordEntry& e : entries) seen.insert(fingerprints.of(e, entry_key));

    if (depth >= kMaxFolderDepth) {
        // Pre-order, the order in which nested merges at this depth would reach them. One set
        // serves the whole subtree: it always equals the fingerprints of this folder's entries.
        std::vector<Folder*> stack{&imported};
        while (!stack.empty()) {
            Folder* f = stack.back();
            stack.pop_back();
            take_entries(*f, *this, seen, fingerprints, entry_key, counts);
            for (auto it = f->subfolders.rbegin(); it != f->subfolders.rend(); ++it) stack.push_back(&*it);
        }
        return counts;
    }

    take_entries(imported, *this, seen, fingerprints, entry_key, counts);
    for (Folder& sub : imported.subfolders) {
        auto same_name = [&](const Folder& f) { return f.name == sub.name; };
        if (auto match = std::find_if(subfolders.begin(), subfolders.end(), same_name); match != subfolders.end()) {
            counts += match->merge_imported(std::move(sub), fingerprints, entry_key, depth + 1);
            continue;
        }
        // A fresh id: the imported folder's own may collide with one already in the vault.
        Folder fresh = Folder::create(sub.name.view());
        counts += fresh.merge_imported(std::move(sub), fingerprints, entry_key, depth + 1);
        if (!fresh.entries.empty() || !fresh.subfolders.empty()) subfolders.push_back(std::move(fresh));
    }
    return counts;
}

std::size_t Folder::remove_duplicates(FingerprintSet& seen, const Fingerprinter& fingerprints,
                                      const hardening::LockedKey& entry_key) {
    std::size_t dropped = 0;
    // Pre-order: a folder's own entries count as earlier than its subfolders'.
    std::vector<Folder*> order;
    std::vector<Folder*> stack{this};
    while (!stack.empty()) {
        Folder* f = stack.back();
        stack.pop_back();
        order.push_back(f);
        std::vector<PasswordEntry> kept;
        kept.reserve(f->entries.size());
        for (PasswordEntry& e : f->entries) {
            if (seen.insert(fingerprints.of(e, entry_key)).second)
                kept.push_back(std::move(e));
            else
                ++dropped;
        }
        f->entries = std::move(kept);
        for (auto it = f->subfolders.rbegin(); it != f->subfolders.rend(); ++it) stack.push_back(&*it);
    }
    // Children come after their parent in `order`, so walking it backwards empties whole branches.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        std::erase_if((*it)->subfolders, [](const Folder& f) { return f.entries.empty() && f.subfolders.empty(); });
    }
    return dropped;
}

ImportCounts Vault::merge_imported_tree(Folder imported, const hardening::LockedKey& master_key) {
    const hardening::SharedKey key = entry_key(master_key);
    const ImportCounts counts = root.merge_imported(std::move(imported), Fingerprinter(master_key), *key, 0);
    if (counts.added != 0) touch();
    return counts;
}

std::size_t Vault::remove_duplicates_from(Folder& imported, const hardening::LockedKey& master_key) const {
    const hardening::SharedKey key = entry_key(master_key);
    const Fingerprinter fingerprints(master_key);
    FingerprintSet seen;
    for (const PasswordEntry* e : root.all_entries()) seen.insert(fingerprints.of(*e, *key));
    return imported.remove_duplicates(seen, fingerprints, *key);
}

}  // namespace tarnwick::vault
