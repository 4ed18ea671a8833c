// The decrypted vault: the Vault, Folder and PasswordEntry records with their JSON forms and
// equalities, the tree operations that change them (each raising the revision once), the entry key,
// the wrapping of entry passwords, duplicate fingerprints and the vault's identity. It never reads
// or writes a file and never holds a password in the clear beyond one call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "hardening.h"
#include "json/fields.h"
#include "result.h"
#include "secret.h"

namespace tarnwick::vault {

// A record text that is wiped over its whole storage whenever it is released, like SecretString,
// but copyable (deeply), because the records are plain values and every copy must wipe too.
class WipedText {
  public:
    WipedText() = default;
    WipedText(std::string_view s) : s_(s.data(), s.size()) {}
    explicit WipedText(SecretString s) noexcept : s_(std::move(s)) {}
    WipedText(const WipedText& o) : s_(o.s_.clone()) {}
    WipedText& operator=(const WipedText& o) {
        if (this != &o) s_ = o.s_.clone();
        return *this;
    }
    WipedText(WipedText&&) noexcept = default;
    WipedText& operator=(WipedText&&) noexcept = default;
    WipedText& operator=(std::string_view s) {
        // Through a fresh buffer, so that assigning a view of this very text is safe.
        s_ = SecretString(s.data(), s.size());
        return *this;
    }

    std::string_view view() const noexcept { return s_.view(); }
    std::span<const unsigned char> bytes() const noexcept { return s_.bytes(); }
    bool empty() const noexcept { return s_.empty(); }
    std::size_t size() const noexcept { return s_.size(); }

    friend bool operator==(const WipedText& a, const WipedText& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const WipedText& a, std::string_view b) noexcept { return a.view() == b; }

  private:
    SecretString s_;
};

// A WipedText member in a record's key table (json/fields.h): read and written as a JSON string.
Result<void, json::Error> read_member_value(json::PullReader& r, std::string_view key, WipedText& out);
void write_member_value(json::Writer& w, const WipedText& text);

// The 28-byte ASCII prefix of the legacy identity hash. Part of the file format: changing it
// changes the identity of every vault that has no vault_id.
inline constexpr std::string_view kLegacyIdentityPrefix = "tarnwick/legacy-vault-ids/v1";
static_assert(kLegacyIdentityPrefix.size() == 28);

// No folder lies deeper than this below the root (depth 0).
inline constexpr std::size_t kMaxFolderDepth = 16;

// The id every root created here carries; the tree operations protect it by this literal as well
// as by the root's own id.
inline constexpr std::string_view kRootId = "root";

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_unix_seconds();

namespace testing {
// Replaces the clock with a source of signed Unix seconds (negative: before the epoch).
void set_clock(std::function<std::int64_t()> seconds);
void reset_clock();
}  // namespace testing

struct PasswordEntry {
    std::string id;
    WipedText title;
    WipedText username;
    std::string encrypted_password_b64;  // sealed under the entry key, padded base64; empty if never sealed
    std::optional<WipedText> url;
    std::optional<WipedText> notes;
    std::uint64_t last_modified = 0;
    std::string hash;  // read when a file carries it, never written

    // A new entry with a fresh id whose password is sealed under entry_key; the password is wiped.
    static PasswordEntry create(std::string_view title, std::string_view username, SecretString password,
                                std::optional<std::string_view> url, std::optional<std::string_view> notes,
                                const hardening::LockedKey& entry_key);

    // Seals the bytes under the entry key into encrypted_password_b64. Sealing cannot fail short of
    // a broken random source or cipher; if it ever does, the process stops with a message rather
    // than keep an empty or stale password.
    void set_password(std::span<const unsigned char> password, const hardening::LockedKey& entry_key);
    // The password, or none when the text is not canonical base64, the blob does not open under the
    // key, or the plaintext is not UTF-8.
    std::optional<SecretString> decrypt_password(const hardening::LockedKey& entry_key) const;
    SecretString decrypt_password_or_empty(const hardening::LockedKey& entry_key) const;
    // 64 lower-case hex digits; undecryptable entries get the fingerprint of their sealed text.
    std::string fingerprint(const hardening::LockedKey& master_key, const hardening::LockedKey& entry_key) const;

    // Compact JSON in declaration order, hash left out.
    void serialize(json::Writer& out) const;
    static Result<PasswordEntry, json::Error> deserialize(std::string_view text);
    // The record read straight from the text: the one reader, by the same key table as serialize.
    static Result<PasswordEntry, json::Error> read_from(json::PullReader& r);
    // read_from into a freshly made entry of the caller's; on failure it holds what was read.
    static Result<void, json::Error> read_into(json::PullReader& r, PasswordEntry& out);

    // Strict equality: all eight fields, hash included.
    friend bool operator==(const PasswordEntry&, const PasswordEntry&) = default;
};

// What merging an imported tree did: entries appended to the vault, and entries left out because
// the folder they would land in already held the same credential.
struct ImportCounts {
    std::size_t added = 0;
    std::size_t skipped = 0;

    ImportCounts& operator+=(const ImportCounts& o) {
        added += o.added;
        skipped += o.skipped;
        return *this;
    }
    friend bool operator==(const ImportCounts&, const ImportCounts&) = default;
};

class Fingerprinter;

// Duplicate fingerprints (PasswordEntry::fingerprint) already present where an import looks.
using FingerprintSet = std::unordered_set<std::string>;

struct Folder {
    WipedText id;
    WipedText name;
    std::vector<Folder> subfolders;
    std::vector<PasswordEntry> entries;

    // A new empty folder with a fresh id.
    static Folder create(std::string_view name);

    void serialize(json::Writer& out) const;
    static Result<Folder, json::Error> deserialize(std::string_view text);
    static Result<Folder, json::Error> read_from(json::PullReader& r);
    // read_from into a freshly made folder of the caller's; on failure it holds what was read.
    static Result<void, json::Error> read_into(json::PullReader& r, Folder& out);

    // Strict equality, in order, recursively.
    static bool eq(const Folder& a, const Folder& b);
    friend bool operator==(const Folder& a, const Folder& b) { return eq(a, b); }

    // Searches and measures; none changes anything. Pre-order: the folder itself, then each
    // subfolder's search in list order.
    const Folder* find_folder(std::string_view wanted) const;
    Folder* find_folder_mut(std::string_view wanted);
    // Own entries in order, then each subfolder searched the same way.
    const PasswordEntry* find_entry(std::string_view wanted) const;
    PasswordEntry* find_entry_mut(std::string_view wanted);
    std::vector<const PasswordEntry*> all_entries() const;
    // The entry find_entry would find, taken out of its list.
    std::optional<PasswordEntry> remove_entry(std::string_view wanted);
    // Direct subfolders first, then each subfolder searched the same way; never this folder itself.
    std::optional<Folder> remove_subfolder(std::string_view wanted);
    // The greatest depth in this subtree counted from this folder (0 without subfolders).
    std::size_t max_depth() const;
    // Depth of the folder with the id `wanted` below this one (this one at 0), or none.
    std::optional<std::size_t> depth_of(std::string_view wanted) const;
    // True when the ancestor exists and the folder with the id `wanted` lies in its subtree (itself included).
    bool is_in_subtree(std::string_view wanted, std::string_view ancestor) const;

    // Imports. Both compare entries by their fingerprints under the master key (`fingerprints`),
    // opening passwords with the entry key.
    //
    // Merges `imported` (this folder's counterpart, at `depth` below the root) into this folder:
    // its entries join this folder's own unless one of those already has the same fingerprint, its
    // subfolders merge into the first subfolder of the same name (byte for byte) or into a new one,
    // kept only when it ends up non-empty. At depth 16 nothing nests further: whole subtrees pour
    // their entries into this folder, so no merged folder lies deeper than the limit.
    ImportCounts merge_imported(Folder imported, const Fingerprinter& fingerprints,
                                const hardening::LockedKey& entry_key, std::size_t depth);
    // Drops every entry of this subtree (own entries first, then subfolders in order) whose
    // fingerprint is in `seen`, adding the kept ones' to it, then removes the subfolders left with
    // nothing in them. This folder itself stays, even empty. Answers the number dropped.
    std::size_t remove_duplicates(FingerprintSet& seen, const Fingerprinter& fingerprints,
                                  const hardening::LockedKey& entry_key);
};

struct VaultError {
    enum class Kind : std::uint8_t {
        FolderNotFound,
        EntryNotFound,
        InvalidMove,
        CannotDeleteRoot,
        CannotMoveRoot,
        MaxDepthExceeded,
    };
    Kind kind;
    std::string detail;     // the id or text for FolderNotFound, EntryNotFound and InvalidMove
    std::size_t limit = 0;  // MaxDepthExceeded: always kMaxFolderDepth

    static VaultError folder_not_found(std::string_view id) { return {Kind::FolderNotFound, std::string(id), 0}; }
    static VaultError entry_not_found(std::string_view id) { return {Kind::EntryNotFound, std::string(id), 0}; }
    static VaultError invalid_move(std::string_view text) { return {Kind::InvalidMove, std::string(text), 0}; }
    static VaultError cannot_delete_root() { return {Kind::CannotDeleteRoot, {}, 0}; }
    static VaultError cannot_move_root() { return {Kind::CannotMoveRoot, {}, 0}; }
    static VaultError max_depth_exceeded() { return {Kind::MaxDepthExceeded, {}, kMaxFolderDepth}; }

    // "Folder not found: {id}", "Maximum folder nesting depth (16) exceeded", ...
    std::string fmt() const;

    friend bool operator==(const VaultError&, const VaultError&) = default;
};

std::string user_text(const VaultError& e);

// Nothing when the root's height is at most 16, else MaxDepthExceeded.
Result<void, VaultError> check_nesting_depth(const Folder& root);

// How update_entry treats url and notes.
struct FieldEdit {
    enum class Kind : std::uint8_t { Leave, Clear, Set };
    Kind kind = Kind::Leave;
    std::string_view text;  // Set only

    static FieldEdit leave() { return {}; }
    static FieldEdit clear() { return {Kind::Clear, {}}; }
    static FieldEdit set(std::string_view t) { return {Kind::Set, t}; }
};

struct Vault {
    WipedText vault_id;  // empty: the legacy identity stands in (effective_vault_id)
    std::uint32_t version = 4;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::uint64_t serial_number = 0;
    Folder root;
    WipedText salt;
    std::optional<WipedText> google_account_email;

    // A version 4 vault with a fresh id, serial 1 and an empty root "root"/"Root".
    static Vault create(std::string_view salt, std::optional<std::string_view> google_account_email);

    void serialize(json::Writer& out) const;
    // serialize() into a wiped buffer; fails only when a text is not valid UTF-8.
    Result<SecretBytes, json::Error> to_json() const;
    static Result<Vault, json::Error> deserialize(std::string_view text);
    static Result<Vault, json::Error> read_from(json::PullReader& r);

    // Same identity, revision, salt (trailing "=" aside), account and strictly equal trees.
    static bool is_identical(const Vault& a, const Vault& b);
    // Same identity, account and tree with the same passwords, whatever the sealing; both vaults were
    // opened under the one master key.
    static bool same_content(const Vault& a, const Vault& b, const hardening::LockedKey& master_key);

    // The key that seals this vault's entry passwords: the master key itself below version 4, the
    // entry-password subkey from 4 on.
    hardening::SharedKey entry_key(const hardening::LockedKey& master_key) const;
    // vault_id, or for a vault without one the hash of its salt text and created_at.
    WipedText effective_vault_id() const;

    // Tree operations. Each one that succeeds bumps the revision once; one that fails changes nothing.
    Result<WipedText, VaultError> add_folder(std::string_view parent_id, std::string_view name);
    Result<void, VaultError> rename_folder(std::string_view id, std::string_view name);
    Result<Folder, VaultError> delete_folder(std::string_view id);
    Result<void, VaultError> move_folder(std::string_view id, std::string_view new_parent_id);
    Result<std::string, VaultError> add_entry(std::string_view folder_id, std::string_view title,
                                              std::string_view username, std::span<const unsigned char> password,
                                              std::optional<std::string_view> url,
                                              std::optional<std::string_view> notes,
                                              const hardening::LockedKey& master_key);
    Result<void, VaultError> update_entry(std::string_view id, std::optional<std::string_view> title,
                                          std::optional<std::string_view> username,
                                          std::optional<std::span<const unsigned char>> password, FieldEdit url,
                                          FieldEdit notes, const hardening::LockedKey& master_key);
    Result<void, VaultError> move_entry(std::string_view entry_id, std::string_view target_folder_id);
    Result<PasswordEntry, VaultError> delete_entry(std::string_view id);
    // Appends a complete folder as the root's last subfolder; no depth check (imports cut their trees).
    void add_root_folder(Folder folder);
    // Merges an imported tree whose top folder stands for the root (its entries join the root's
    // own) by folder names; bumps the revision once, and only when something was added.
    ImportCounts merge_imported_tree(Folder imported, const hardening::LockedKey& master_key);
    // Takes out of `imported` every entry already anywhere in this vault or earlier in the import,
    // and the subfolders that empties. The vault itself is neither changed nor bumped.
    std::size_t remove_duplicates_from(Folder& imported, const hardening::LockedKey& master_key) const;
    // The bump alone: updated_at to now, or one more when now is not later; serial_number one more;
    // both saturating.
    void touch();
};

// Fingerprint of a decryptable entry: HMAC-SHA256 under the duplicate-fingerprint subkey over the
// length-prefixed title, user name and password.
std::string entry_fingerprint(const hardening::LockedKey& master_key, std::string_view title, std::string_view username,
                              std::span<const unsigned char> password);

// The fingerprints above with the duplicate-fingerprint subkey derived once, for imports that
// fingerprint thousands of entries (each derivation maps and locks a key page of its own).
class Fingerprinter {
  public:
    explicit Fingerprinter(const hardening::LockedKey& master_key);

    // The MAC's 32 bytes, of which a fingerprint is the hex form.
    using Digest = std::array<unsigned char, 32>;

    // entry_fingerprint(master_key, title, username, password).
    std::string operator()(std::string_view title, std::string_view username,
                           std::span<const unsigned char> password) const;
    // The same fingerprint as its bytes, for an index that keeps thousands of them.
    Digest digest(std::string_view title, std::string_view username, std::span<const unsigned char> password) const;
    // entry.fingerprint(master_key, entry_key).
    std::string of(const PasswordEntry& entry, const hardening::LockedKey& entry_key) const;

    // The HMAC state right after keying, the start of every fingerprint; opaque outside the crypto.
    struct Keyed;

  private:
    hardening::SharedKey key_;
    // None when no locked memory could be had; every fingerprint then keys its own state.
    std::shared_ptr<const Keyed> keyed_;
};

}  // namespace tarnwick::vault
