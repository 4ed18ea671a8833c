/*
 * Makes the vault's records, turns them into JSON and back, compares them, and supplies the time
 * they are stamped with. One key table per record serves both directions: serialize walks it
 * through json::write_fields and read_from through json::read_fields. deserialize opens a reader
 * over the text and hands it to read_from, while to_json first measures the whole tree so that the
 * writer starts with a buffer of about the right size. Of the two vault comparisons, is_identical
 * wants the stored records equal, whereas same_content opens passwords when their sealed texts
 * cannot settle the matter. The clock and its mutex are the only mutable state shared between
 * calls.
 */
#include "vault.h"

#include <array>
#include <chrono>
#include <mutex>

#include "hardening.h"
#include "random.h"

namespace tarnwick::vault {

Result<void, json::Error> read_member_value(json::PullReader& r, std::string_view key, WipedText& out) {
    // TRY returns the error before the assignment happens, so a failed read leaves out as it was.
    out = WipedText(TRY(json::read_secret_string(r, key)));
    return {};
}
void write_member_value(json::Writer& w, const WipedText& text) { w.string(text.view()); }

namespace {

// Held for replacing the clock and for calling it, since one thread may swap it while another
// stamps a record.
std::mutex g_clock_mutex;
std::function<std::int64_t()> g_clock;  // empty: the system clock

// Absent equals only absent: a missing url and an empty one are different values here.
bool optional_equal(const std::optional<WipedText>& a, const std::optional<WipedText>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || *a == *b;
}

// Keeps the same distinction when a record is made: an empty view gives a present, empty text, and
// only nullopt gives none.
std::optional<WipedText> optional_text(std::optional<std::string_view> s) {
    if (!s) return std::nullopt;
    return WipedText(*s);
}

// A fresh UUID in wiped storage; the stack copy is wiped too.
WipedText fresh_wiped_id() {
    random::UuidText id = random::uuid_v4();
    WipedText text(std::string_view(id.data(), id.size()));
    secure_wipe(id.data(), id.size());
    return text;
}

// Drops base64 padding for comparison only, so "QUI=" and "QUI" match. The result is a view into
// the caller's text, which must outlive it, and the stored salt keeps its padding.
std::string_view trimmed_salt(std::string_view s) {
    while (!s.empty() && s.back() == '=') s.remove_suffix(1);
    return s;
}

// Shared body of the three deserialize methods. T needs a static read_from, and an error from
// opening the reader comes back in the same json::Error form as one from the record.
template <class T>
Result<T, json::Error> from_text(std::string_view text) {
    auto r = TRY(json::PullReader::open(text));
    return T::read_from(r);
}

// Starts at 1 so that 0 counts as one digit; 1234 is divided three times (123, 12, 1) and gives 4.
std::size_t decimal_digits(std::uint64_t n) {
    std::size_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

// Quotes or "null" around an optional text.
std::size_t optional_size(const std::optional<WipedText>& t) { return t ? t->size() + 2 : 4; }

// The length of the compact text when nothing needs escaping. Kept exact rather than generous: a
// buffer past the allocator's mapping threshold is mapped afresh, and faulted in page by page,
// on every save.
std::size_t estimated_json_size(const Folder& f) {
    // {"id":"","name":"","subfolders":[],"entries":[]} and the commas between children.
    constexpr std::size_t kFolderFrame = 48;
    // {"id":"","title":"","username":"","encrypted_password_b64":"","url":,"notes":,"last_modified":}
    constexpr std::size_t kEntryFrame = 95;
    // One comma is counted per child although a list of n children has n - 1, so each non-empty
    // list is one byte over. An empty root with id "root" and name "Root" gives 48 + 4 + 4 = 56,
    // its exact length.
    std::size_t n = kFolderFrame + f.id.size() + f.name.size() + f.entries.size() + f.subfolders.size();
    for (const PasswordEntry& e : f.entries) {
        n += kEntryFrame + e.id.size() + e.title.size() + e.username.size() + e.encrypted_password_b64.size() +
             optional_size(e.url) + optional_size(e.notes) + decimal_digits(e.last_modified);
    }
    for (const Folder& sub : f.subfolders) n += estimated_json_size(sub);
    return n;
}

// The frame counts the vault_id key even when serialize omits it; for a vault without an id the
// estimate is therefore 14 bytes over. The frames here and above spell out the keys of the tables
// below, so a key added or renamed there needs its frame length changed too.
std::size_t estimated_json_size(const Vault& v) {
    // {"vault_id":"","version":,"created_at":,"updated_at":,"serial_number":,"root":,"salt":"",
    // "google_account_email":}
    constexpr std::size_t kVaultFrame = 113;
    return kVaultFrame + v.vault_id.size() + decimal_digits(v.version) + decimal_digits(v.created_at) +
           decimal_digits(v.updated_at) + decimal_digits(v.serial_number) + v.salt.size() +
           optional_size(v.google_account_email) + estimated_json_size(v.root);
}

// The key tables: each record's one reader and its writer walk them.

template <class T>
constexpr json::Field<T> read_only(json::Field<T> f) {
    // With no write function the key stays known to the reader but is left out of the output,
    // which is how an entry's hash is accepted from a file and not saved again.
    f.write = nullptr;
    return f;
}

constexpr std::array<json::Field<PasswordEntry>, 8> kEntryFields = {
    json::member<PasswordEntry, &PasswordEntry::id>("id", true),
    json::member<PasswordEntry, &PasswordEntry::title>("title", true),
    json::member<PasswordEntry, &PasswordEntry::username>("username", true),
    json::member<PasswordEntry, &PasswordEntry::encrypted_password_b64>("encrypted_password_b64", true),
    json::member<PasswordEntry, &PasswordEntry::url>("url", false),
    json::member<PasswordEntry, &PasswordEntry::notes>("notes", false),
    json::member<PasswordEntry, &PasswordEntry::last_modified>("last_modified", true),
    read_only(json::member<PasswordEntry, &PasswordEntry::hash>("hash", false)),
};

constexpr std::array<json::Field<Folder>, 4> kFolderFields = {
    json::member<Folder, &Folder::id>("id", true),
    json::member<Folder, &Folder::name>("name", true),
    json::member<Folder, &Folder::subfolders>("subfolders", true),
    json::member<Folder, &Folder::entries>("entries", true),
};

// A vault read without an id is saved without the key, rather than with an empty string, and goes
// on being identified by effective_vault_id's legacy hash.
constexpr json::Field<Vault> omitted_when_empty(json::Field<Vault> f) {
    f.omit = [](const Vault& v) { return v.vault_id.empty(); };
    return f;
}

constexpr std::array<json::Field<Vault>, 8> kVaultFields = {
    omitted_when_empty(json::member<Vault, &Vault::vault_id>("vault_id", false)),
    json::member<Vault, &Vault::version>("version", true),
    json::member<Vault, &Vault::created_at>("created_at", true),
    json::member<Vault, &Vault::updated_at>("updated_at", true),
    json::member<Vault, &Vault::serial_number>("serial_number", false),
    json::member<Vault, &Vault::root>("root", true),
    json::member<Vault, &Vault::salt>("salt", true),
    json::member<Vault, &Vault::google_account_email>("google_account_email", false),
};

}  // namespace

std::uint64_t now_unix_seconds() {
    std::int64_t seconds;
    {
        std::lock_guard lock(g_clock_mutex);
        if (g_clock) {
            // The clock runs with the mutex held, and the mutex is not recursive, so an installed
            // clock must not call now_unix_seconds, set_clock or reset_clock.
            seconds = g_clock();
        } else {
            seconds =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
        }
    }
    // Clamped before the cast: -1 would otherwise become the largest 64-bit value and look like a
    // time in the far future.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

namespace testing {
void set_clock(std::function<std::int64_t()> seconds) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(seconds);
}
// An empty function tests false in now_unix_seconds, which then falls back to the system clock.
void reset_clock() { set_clock({}); }
}  // namespace testing

// ---------------------------------------------------------------------------------------------
// PasswordEntry

PasswordEntry PasswordEntry::create(std::string_view title, std::string_view username, SecretString password,
                                    std::optional<std::string_view> url, std::optional<std::string_view> notes,
                                    const hardening::LockedKey& entry_key) {
    const random::UuidText id = random::uuid_v4();
    PasswordEntry e;
    e.id.assign(id.data(), id.size());
    e.title = WipedText(title);
    e.username = WipedText(username);
    e.url = optional_text(url);
    e.notes = optional_text(notes);
    // entry_key must be the one Vault::entry_key gives for the vault that will hold the entry, or
    // decrypt_password will not open it there.
    e.set_password(password.bytes(), entry_key);
    e.last_modified = now_unix_seconds();
    return e;  // the password buffer is wiped as it goes out of scope
}

void PasswordEntry::serialize(json::Writer& out) const { json::write_fields(out, kEntryFields, *this); }

Result<PasswordEntry, json::Error> PasswordEntry::read_from(json::PullReader& r) {
    PasswordEntry e;
    // read_into may have filled part of the record before it failed; that partial record is
    // dropped here and only the error leaves.
    if (auto ok = read_into(r, e); !ok.has_value()) return fail(std::move(ok.error()));
    return e;
}

Result<void, json::Error> PasswordEntry::read_into(json::PullReader& r, PasswordEntry& out) {
    return json::read_fields(r, "PasswordEntry", kEntryFields, out);
}

Result<PasswordEntry, json::Error> PasswordEntry::deserialize(std::string_view text) {
    return from_text<PasswordEntry>(text);
}

// ---------------------------------------------------------------------------------------------
// Folder

Folder Folder::create(std::string_view name) {
    Folder f;
    f.id = fresh_wiped_id();
    f.name = WipedText(name);
    return f;
}

void Folder::serialize(json::Writer& out) const { json::write_fields(out, kFolderFields, *this); }

Result<Folder, json::Error> Folder::read_from(json::PullReader& r) {
    Folder f;
    if (auto ok = read_into(r, f); !ok.has_value()) return fail(std::move(ok.error()));
    return f;
}

Result<void, json::Error> Folder::read_into(json::PullReader& r, Folder& out) {
    // Nesting is bounded by the reader's depth limit, so the recursion is too.
    return json::read_fields(r, "Folder", kFolderFields, out);
}

Result<Folder, json::Error> Folder::deserialize(std::string_view text) { return from_text<Folder>(text); }

// Order counts: the same subfolders or entries in another sequence are unequal. The size check
// comes first because the loop indexes both lists by a's size. Entries compare by all their
// fields, so a password sealed anew makes two folders differ.
bool Folder::eq(const Folder& a, const Folder& b) {
    if (a.id != b.id || a.name != b.name) return false;
    if (a.subfolders.size() != b.subfolders.size()) return false;
    for (std::size_t i = 0; i < a.subfolders.size(); ++i)
        if (!eq(a.subfolders[i], b.subfolders[i])) return false;
    return a.entries == b.entries;
}

// ---------------------------------------------------------------------------------------------
// Vault

Vault Vault::create(std::string_view salt, std::optional<std::string_view> google_account_email) {
    Vault v;
    v.vault_id = fresh_wiped_id();
    // The version also selects the key: from 4 on, entry_key derives the entry-password subkey, so
    // this number cannot be changed alone once entries are sealed.
    v.version = 4;
    v.created_at = now_unix_seconds();
    // Copied rather than read again, so that the two stamps agree even when the second turns over
    // between the lines.
    v.updated_at = v.created_at;
    v.serial_number = 1;
    // A fixed id, not a fresh UUID, because the tree operations recognise and protect the root by
    // this literal.
    v.root.id = WipedText(kRootId);
    v.root.name = WipedText("Root");
    v.salt = WipedText(salt);
    v.google_account_email = optional_text(google_account_email);
    return v;
}

void Vault::serialize(json::Writer& out) const { json::write_fields(out, kVaultFields, *this); }

Result<SecretBytes, json::Error> Vault::to_json() const {
    // Sized up front: regrowing a multi-megabyte buffer copies and wipes it again at every step.
    json::Writer w(estimated_json_size(*this));
    serialize(w);
    return std::move(w).finish();
}

Result<Vault, json::Error> Vault::read_from(json::PullReader& r) {
    // The records' texts are cut from shared chunks, not allocated field by field.
    const SecretArenaScope arena;
    Vault out;
    if (auto ok = json::read_fields(r, "Vault", kVaultFields, out); !ok.has_value()) return fail(std::move(ok.error()));
    return out;
}

Result<Vault, json::Error> Vault::deserialize(std::string_view text) { return from_text<Vault>(text); }

bool Vault::is_identical(const Vault& a, const Vault& b) {
    if (a.effective_vault_id() != b.effective_vault_id()) return false;
    if (a.version != b.version || a.created_at != b.created_at || a.updated_at != b.updated_at ||
        a.serial_number != b.serial_number)
        return false;
    // Padding aside, the salts must match.
    if (trimmed_salt(a.salt.view()) != trimmed_salt(b.salt.view())) return false;
    if (!optional_equal(a.google_account_email, b.google_account_email)) return false;
    return Folder::eq(a.root, b.root);
}

// Version, time stamps of the vault, serial number, salt and the entries' hash are not compared,
// though each entry's last_modified is. Each vault gets its own entry key, since a version 3 vault
// seals under the master key and a version 4 one under the subkey.
bool Vault::same_content(const Vault& a, const Vault& b, const hardening::LockedKey& master_key) {
    const hardening::SharedKey key_a = a.entry_key(master_key);
    const hardening::SharedKey key_b = b.entry_key(master_key);
    if (a.effective_vault_id() != b.effective_vault_id()) return false;
    if (!optional_equal(a.google_account_email, b.google_account_email)) return false;
    const bool keys_same = hardening::keys_equal(*key_a, *key_b);

    auto same_password = [&](const PasswordEntry& x, const PasswordEntry& y) {
        // Equal sealed texts prove equal passwords only under equal keys. This shortcut also lets
        // an entry that cannot be opened match its exact copy.
        if (keys_same && x.encrypted_password_b64 == y.encrypted_password_b64) return true;
        const std::optional<SecretString> px = x.decrypt_password(*key_a);
        // Past the shortcut both passwords must open; two that cannot be decrypted count as
        // different.
        if (!px) return false;
        const std::optional<SecretString> py = y.decrypt_password(*key_b);
        return py.has_value() && *px == *py;
    };

    // Pairs of folders still to compare, kept on an explicit stack instead of recursing. Pairs are
    // taken last in, first out, which does not affect the answer because one mismatch anywhere
    // ends it. The pointers stay valid as neither tree is changed.
    std::vector<std::pair<const Folder*, const Folder*>> stack{{&a.root, &b.root}};
    while (!stack.empty()) {
        const auto [fa, fb] = stack.back();
        stack.pop_back();
        if (fa->id != fb->id || fa->name != fb->name) return false;
        // Must precede the loops, which index both folders by fa's sizes.
        if (fa->entries.size() != fb->entries.size() || fa->subfolders.size() != fb->subfolders.size()) return false;
        for (std::size_t i = 0; i < fa->entries.size(); ++i) {
            const PasswordEntry& x = fa->entries[i];
            const PasswordEntry& y = fb->entries[i];
            // Compared before the passwords, so nothing is decrypted for an entry that already
            // differs elsewhere.
            if (x.id != y.id || x.title != y.title || x.username != y.username || !optional_equal(x.url, y.url) ||
                !optional_equal(x.notes, y.notes) || x.last_modified != y.last_modified)
                return false;
            if (!same_password(x, y)) return false;
        }
        for (std::size_t i = 0; i < fa->subfolders.size(); ++i)
            stack.emplace_back(&fa->subfolders[i], &fb->subfolders[i]);
    }
    return true;
}

}  // namespace tarnwick::vault
