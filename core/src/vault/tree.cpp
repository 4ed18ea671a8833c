// The folder tree: searches, depth measures, the operations that change the tree, the bump that
// every change applies, and VaultError. Walks use explicit stacks, so a tree read from a file that
// is deeper than the limit is measured without deep recursion.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "utf8.h"
#include "vault.h"

namespace tarnwick::vault {

namespace {

// Ceiling for the 64-bit counters in touch(), which stop here and do not wrap round to zero, where
// a changed vault would look older than before.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// The test is made before adding, since an unsigned sum that wrapped would come out small and pass
// a depth check. With b = 1, only a equal to the maximum takes the first branch, and the result
// stays at the maximum.
std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// Pre-order search for the first folder with the id, the start folder included.
template <class F>
F* find_folder_in(F& start, std::string_view id) {
    // The stack is last in, first out, so subfolders are pushed in reverse to be visited in their
    // stored order. For a folder with children B and C, C is pushed first and B last; B and
    // everything below it are then searched before C.
    std::vector<F*> stack{&start};
    while (!stack.empty()) {
        F* f = stack.back();
        stack.pop_back();
        // The first match ends the walk, so where an id repeats, the earliest folder in pre-order
        // stands for it.
        if (f->id == id) return f;
        for (auto it = f->subfolders.rbegin(); it != f->subfolders.rend(); ++it) stack.push_back(&*it);
    }
    return nullptr;
}

// find_folder_in's folder together with its depth below start (start at 0): whoever checks the
// depth limit and then inserts must use the folder it measured, which two searches in different
// orders would not guarantee once ids repeat.
template <class F>
std::optional<std::pair<F*, std::size_t>> find_folder_with_depth_in(F& start, std::string_view id) {
    std::vector<std::pair<F*, std::size_t>> stack{{&start, 0}};
    while (!stack.empty()) {
        // Taken by value, because pop_back destroys the pair on top of the stack; a reference to
        // it would dangle.
        const auto [f, depth] = stack.back();
        stack.pop_back();
        if (f->id == id) return std::pair<F*, std::size_t>(f, depth);
        for (auto it = f->subfolders.rbegin(); it != f->subfolders.rend(); ++it)
            stack.emplace_back(&*it, saturating_add(depth, 1));
    }
    return std::nullopt;
}

// Where remove_subfolder finds its folder: the list holding it and its index there. Direct
// subfolders are compared before anything deeper inside them; never start itself.
template <class F>
std::optional<std::pair<F*, std::size_t>> locate_subfolder_in(F& start, std::string_view id) {
    // With repeated ids this can pick another folder than find_folder_in. If A holds B and then X,
    // and B holds another X, this returns A with index 1, while the pre-order search meets the X
    // inside B first. Callers must therefore go on with the folder located here and not search for
    // the id again.
    std::vector<F*> stack{&start};
    while (!stack.empty()) {
        F* f = stack.back();
        stack.pop_back();
        for (std::size_t i = 0; i < f->subfolders.size(); ++i)
            if (f->subfolders[i].id == id) return std::pair<F*, std::size_t>(f, i);
        for (auto it = f->subfolders.rbegin(); it != f->subfolders.rend(); ++it) stack.push_back(&*it);
    }
    return std::nullopt;
}

// The folder's own entries, then each subfolder the same way.
template <class F, class E>
E* find_entry_in(F& start, std::string_view id) {
    // E is a separate parameter so that a const tree yields a const entry. The pointer leads into
    // the folder's own vector, so adding or removing entries or folders can invalidate it.
    std::vector<F*> stack{&start};
    while (!stack.empty()) {
        F* f = stack.back();
        stack.pop_back();
        for (auto& e : f->entries)
            if (e.id == id) return &e;
        for (auto it = f->subfolders.rbegin(); it != f->subfolders.rend(); ++it) stack.push_back(&*it);
    }
    return nullptr;
}

// Both spellings count as the root, so the refusals in delete_folder and move_folder also hold for
// a root whose own id is not kRootId.
bool is_root_id(const Vault& v, std::string_view id) { return id == kRootId || v.root.id == id; }

// Every invalid sequence becomes one U+FFFD per maximal ill-formed subpart, the rule of Unicode
// chapter 3 that common UTF-8 decoders share.
SecretString utf8_lossy(std::span<const unsigned char> b) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    // The spare 16 bytes leave room for growth, as one bad byte becomes three. The bytes 41 FF 42,
    // for example, come out as the five bytes 41 EF BF BD 42.
    SecretString out(b.size() + 16);
    std::size_t i = 0;
    const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    while (i < text.size()) {
        const std::size_t len = utf8::sequence_length(text, i);
        if (len > 0) {
            out.append(text.substr(i, len));
            i += len;
            continue;
        }
        out.append(kReplacement);
        // The whole ill-formed piece is skipped for a single replacement. The minimum of one byte
        // keeps the loop moving when valid_prefix gives 0; without it the same byte would be read
        // for ever.
        i += std::max<std::size_t>(1, utf8::valid_prefix(text, i));
    }
    return out;
}

}  // namespace

std::string VaultError::fmt() const {
    switch (kind) {
        case Kind::FolderNotFound:
            return "Folder not found: " + detail;
        case Kind::EntryNotFound:
            return "Entry not found: " + detail;
        case Kind::InvalidMove:
            return "Cannot move folder into its own subtree: " + detail;
        case Kind::CannotDeleteRoot:
            return "Cannot delete root folder";
        case Kind::CannotMoveRoot:
            return "Cannot move root folder";
        case Kind::MaxDepthExceeded:
            return "Maximum folder nesting depth (" + std::to_string(limit) + ") exceeded";
    }
    // Reached only if kind holds a value outside the cases above, each of which returns.
    return {};
}

std::string user_text(const VaultError& e) { return e.fmt(); }

// ---------------------------------------------------------------------------------------------
// Searches and measures

const Folder* Folder::find_folder(std::string_view wanted) const { return find_folder_in(*this, wanted); }
Folder* Folder::find_folder_mut(std::string_view wanted) { return find_folder_in(*this, wanted); }

const PasswordEntry* Folder::find_entry(std::string_view wanted) const {
    return find_entry_in<const Folder, const PasswordEntry>(*this, wanted);
}
PasswordEntry* Folder::find_entry_mut(std::string_view wanted) {
    return find_entry_in<Folder, PasswordEntry>(*this, wanted);
}

// The pointers refer to entries still inside the tree, so they serve only until the tree next
// changes. The order is pre-order: a folder's own entries, then those of each subfolder in turn.
std::vector<const PasswordEntry*> Folder::all_entries() const {
    std::vector<const PasswordEntry*> out;
    std::vector<const Folder*> stack{this};
    while (!stack.empty()) {
        const Folder* f = stack.back();
        stack.pop_back();
        for (const PasswordEntry& e : f->entries) out.push_back(&e);
        for (auto it = f->subfolders.rbegin(); it != f->subfolders.rend(); ++it) stack.push_back(&*it);
    }
    return out;
}

std::optional<PasswordEntry> Folder::remove_entry(std::string_view wanted) {
    std::vector<Folder*> stack{this};
    while (!stack.empty()) {
        Folder* f = stack.back();
        stack.pop_back();
        for (auto it = f->entries.begin(); it != f->entries.end(); ++it) {
            if (it->id == wanted) {
                // The entry is moved out before the erase destroys its slot, and the function
                // returns at once because erase invalidates the iterators the loop runs on. Only
                // the first entry with the id goes; a later one with the same id stays.
                PasswordEntry taken = std::move(*it);
                f->entries.erase(it);
                return taken;
            }
        }
        for (auto it = f->subfolders.rbegin(); it != f->subfolders.rend(); ++it) stack.push_back(&*it);
    }
    return std::nullopt;
}

// The search never compares this folder itself, so a folder cannot be asked to remove itself. The
// result is the whole branch, with its entries and subfolders.
std::optional<Folder> Folder::remove_subfolder(std::string_view wanted) {
    const auto found = locate_subfolder_in(*this, wanted);
    if (!found) return std::nullopt;
    auto& list = found->first->subfolders;
    const auto at = list.begin() + static_cast<std::ptrdiff_t>(found->second);
    Folder taken = std::move(*at);
    list.erase(at);
    return taken;
}

// Counts levels below this folder: 0 with no subfolders, 1 with only direct ones. Visiting order
// does not affect a maximum, so subfolders are pushed in plain order here.
std::size_t Folder::max_depth() const {
    std::size_t deepest = 0;
    std::vector<std::pair<const Folder*, std::size_t>> stack{{this, 0}};
    while (!stack.empty()) {
        const auto [f, depth] = stack.back();
        stack.pop_back();
        if (depth > deepest) deepest = depth;
        for (const Folder& sub : f->subfolders) stack.emplace_back(&sub, saturating_add(depth, 1));
    }
    return deepest;
}

std::optional<std::size_t> Folder::depth_of(std::string_view wanted) const {
    const auto found = find_folder_with_depth_in(*this, wanted);
    // An empty result means no such folder, which differs from 0, the depth of this folder itself.
    if (!found) return std::nullopt;
    return found->second;
}

// A folder counts as inside its own subtree, as find_folder includes its start. An unknown
// ancestor gives false.
bool Folder::is_in_subtree(std::string_view wanted, std::string_view ancestor) const {
    const Folder* top = find_folder(ancestor);
    return top != nullptr && top->find_folder(wanted) != nullptr;
}

Result<void, VaultError> check_nesting_depth(const Folder& root) {
    // A tree exactly at the limit passes, which agrees with add_folder: it refuses a parent
    // already at the limit but lets a new folder land on it.
    if (root.max_depth() > kMaxFolderDepth) return fail(VaultError::max_depth_exceeded());
    return {};
}

// ---------------------------------------------------------------------------------------------
// Changes

void Vault::touch() {
    // updated_at rises on every change, even when the clock stands still or has gone back: with
    // 105 stored and a clock reading 100, it becomes 106. Changes made within one second thus
    // still get different times, until the ceiling is reached.
    const std::uint64_t now = now_unix_seconds();
    if (now > updated_at)
        updated_at = now;
    else if (updated_at != kMaxU64)
        ++updated_at;
    if (serial_number != kMaxU64) ++serial_number;
}

Result<WipedText, VaultError> Vault::add_folder(std::string_view parent_id, std::string_view name) {
    const auto found = find_folder_with_depth_in(root, parent_id);
    if (!found) return fail(VaultError::folder_not_found(parent_id));
    const auto [parent, depth] = *found;
    if (depth >= kMaxFolderDepth) return fail(VaultError::max_depth_exceeded());
    Folder folder = Folder::create(name);
    // The id is copied first, because the folder is moved into the parent's list on the next line.
    WipedText id = folder.id;
    parent->subfolders.push_back(std::move(folder));
    touch();
    return id;
}

Result<void, VaultError> Vault::rename_folder(std::string_view id, std::string_view name) {
    Folder* f = root.find_folder_mut(id);
    if (f == nullptr) return fail(VaultError::folder_not_found(id));
    f->name = WipedText(name);
    touch();
    return {};
}

Result<Folder, VaultError> Vault::delete_folder(std::string_view id) {
    // Needed for the right message: remove_subfolder never matches its start, so the root would
    // otherwise be reported as not found.
    if (is_root_id(*this, id)) return fail(VaultError::cannot_delete_root());
    std::optional<Folder> removed = root.remove_subfolder(id);
    if (!removed) return fail(VaultError::folder_not_found(id));
    touch();
    return std::move(*removed);
}

Result<void, VaultError> Vault::move_folder(std::string_view id, std::string_view new_parent_id) {
    if (is_root_id(*this, id)) return fail(VaultError::cannot_move_root());
    if (id == new_parent_id) return fail(VaultError::invalid_move("Cannot move folder into itself"));
    // Every check is made on the folders that are then moved and filled: the one that
    // remove_subfolder takes, and the parent together with the depth measured for it.
    const auto located = locate_subfolder_in(root, id);
    // Both lookups come before any change, so each refusal below leaves the tree and its counters
    // as they were.
    const auto target = find_folder_with_depth_in(root, new_parent_id);
    if (located && target && located->first->subfolders[located->second].find_folder(new_parent_id) != nullptr)
        return fail(VaultError::invalid_move(id));
    if (!target) return fail(VaultError::folder_not_found(new_parent_id));
    if (!located) return fail(VaultError::folder_not_found(id));
    Folder& moving = located->first->subfolders[located->second];
    const std::size_t parent_depth = target->second;
    // The moved folder lands one level below its new parent and brings its own levels along. With
    // a parent at depth 2 and a branch three levels deep, the deepest folder ends at 2 + 1 + 3 =
    // 6, and that is what the limit is held against.
    if (saturating_add(saturating_add(parent_depth, 1), moving.max_depth()) > kMaxFolderDepth)
        return fail(VaultError::max_depth_exceeded());

    auto& list = located->first->subfolders;
    const auto at = list.begin() + static_cast<std::ptrdiff_t>(located->second);
    // From the erase on, `moving` and the pointers in `located` and `target` must not be used,
    // since the list has shifted its elements.
    Folder taken = std::move(*at);
    list.erase(at);
    // Taking the folder out may have moved the parent in memory, so it is searched again. The
    // moved subtree holds no folder with the parent's id (checked above), so the pre-order search
    // meets the same folder first, at the same depth.
    Folder* parent = root.find_folder_mut(new_parent_id);
    // The branch is now held only by `taken`, so returning an error here would destroy it with all
    // its entries.
    if (parent == nullptr) std::abort();
    parent->subfolders.push_back(std::move(taken));
    touch();
    return {};
}

Result<std::string, VaultError> Vault::add_entry(std::string_view folder_id, std::string_view title,
                                                 std::string_view username, std::span<const unsigned char> password,
                                                 std::optional<std::string_view> url,
                                                 std::optional<std::string_view> notes,
                                                 const hardening::LockedKey& master_key) {
    const hardening::SharedKey key = entry_key(master_key);
    Folder* folder = root.find_folder_mut(folder_id);
    if (folder == nullptr) return fail(VaultError::folder_not_found(folder_id));
    // The password is made valid UTF-8 before it is sealed, because decrypt_password refuses any
    // other plaintext and the entry could then never be opened.
    PasswordEntry entry = PasswordEntry::create(title, username, utf8_lossy(password), url, notes, *key);
    std::string id = entry.id;
    folder->entries.push_back(std::move(entry));
    touch();
    return id;
}

Result<void, VaultError> Vault::update_entry(std::string_view id, std::optional<std::string_view> title,
                                             std::optional<std::string_view> username,
                                             std::optional<std::span<const unsigned char>> password, FieldEdit url,
                                             FieldEdit notes, const hardening::LockedKey& master_key) {
    const hardening::SharedKey key = entry_key(master_key);
    PasswordEntry* e = root.find_entry_mut(id);
    if (e == nullptr) return fail(VaultError::entry_not_found(id));
    if (title) e->title = WipedText(*title);
    if (username) e->username = WipedText(*username);
    // Clear leaves the field absent, while Set with an empty text leaves it present but empty.
    auto apply = [](std::optional<WipedText>& field, const FieldEdit& edit) {
        switch (edit.kind) {
            case FieldEdit::Kind::Leave:
                break;
            case FieldEdit::Kind::Clear:
                field.reset();
                break;
            case FieldEdit::Kind::Set:
                field = WipedText(edit.text);
                break;
        }
    };
    apply(e->url, url);
    apply(e->notes, notes);
    if (password) {
        const SecretString text = utf8_lossy(*password);
        e->set_password(text.bytes(), *key);
    }
    e->last_modified = now_unix_seconds();
    touch();
    return {};
}

Result<void, VaultError> Vault::move_entry(std::string_view entry_id, std::string_view target_folder_id) {
    // The target is checked before the entry is taken out, so an unknown folder cannot cost the
    // entry. Removing an entry moves no folders, and the second search below meets the same one.
    if (root.find_folder(target_folder_id) == nullptr) return fail(VaultError::folder_not_found(target_folder_id));
    std::optional<PasswordEntry> taken = root.remove_entry(entry_id);
    if (!taken) return fail(VaultError::entry_not_found(entry_id));
    Folder* target = root.find_folder_mut(target_folder_id);
    if (target == nullptr) return fail(VaultError::folder_not_found(target_folder_id));
    target->entries.push_back(std::move(*taken));
    touch();
    return {};
}

Result<PasswordEntry, VaultError> Vault::delete_entry(std::string_view id) {
    std::optional<PasswordEntry> removed = root.remove_entry(id);
    if (!removed) return fail(VaultError::entry_not_found(id));
    touch();
    return std::move(*removed);
}

void Vault::add_root_folder(Folder folder) {
    // The folder arrives as a single change: serial_number goes up by at most one, however many
    // entries the branch holds.
    root.subfolders.push_back(std::move(folder));
    touch();
}

}  // namespace tarnwick::vault
