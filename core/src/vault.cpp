#include "vault.h"

#include <chrono>
#include <mutex>

#include "hardening.h"
#include "random.h"

namespace tarnwick::vault {

namespace {

constexpr std::string_view kEntryKeys[] = {
    "id", "title", "username", "encrypted_password_b64", "url", "notes", "last_modified", "hash",
};
constexpr std::string_view kFolderKeys[] = {"id", "name", "subfolders", "entries"};
constexpr std::string_view kVaultKeys[] = {
    "vault_id", "version", "created_at", "updated_at", "serial_number", "root", "salt", "google_account_email",
};

std::mutex g_clock_mutex;
std::function<std::int64_t()> g_clock;  // empty: the system clock

Result<WipedText, json::Error> as_wiped(const json::Value& v, std::string_view field) {
    auto s = TRY(json::as_secret_string(v, field));
    return WipedText(std::move(s));
}

void write_optional(json::Writer& out, std::string_view key, const std::optional<WipedText>& text) {
    out.key(key);
    if (text)
        out.string(text->view());
    else
        out.null();
}

bool optional_equal(const std::optional<WipedText>& a, const std::optional<WipedText>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || *a == *b;
}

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

std::string_view trimmed_salt(std::string_view s) {
    while (!s.empty() && s.back() == '=') s.remove_suffix(1);
    return s;
}

template <class T>
Result<T, json::Error> from_text(std::string_view text) {
    auto r = TRY(json::PullReader::open(text));
    return T::read_from(r);
}

Result<WipedText, json::Error> read_wiped(json::PullReader& r, std::string_view field) {
    auto s = TRY(json::read_secret_string(r, field));
    return WipedText(std::move(s));
}

// Bit i set: the record's i-th key is required.
constexpr std::uint32_t kEntryRequired = 0b01001111;  // all but url, notes and hash
constexpr std::uint32_t kFolderRequired = 0b1111;
constexpr std::uint32_t kVaultRequired = 0b01101110;  // all but vault_id, serial_number and the account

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
    std::size_t n = kFolderFrame + f.id.size() + f.name.size() + f.entries.size() + f.subfolders.size();
    for (const PasswordEntry& e : f.entries) {
        n += kEntryFrame + e.id.size() + e.title.size() + e.username.size() + e.encrypted_password_b64.size() +
             optional_size(e.url) + optional_size(e.notes) + decimal_digits(e.last_modified);
    }
    for (const Folder& sub : f.subfolders) n += estimated_json_size(sub);
    return n;
}

std::size_t estimated_json_size(const Vault& v) {
    // {"vault_id":"","version":,"created_at":,"updated_at":,"serial_number":,"root":,"salt":"",
    // "google_account_email":}
    constexpr std::size_t kVaultFrame = 113;
    return kVaultFrame + v.vault_id.size() + decimal_digits(v.version) + decimal_digits(v.created_at) +
           decimal_digits(v.updated_at) + decimal_digits(v.serial_number) + v.salt.size() +
           optional_size(v.google_account_email) + estimated_json_size(v.root);
}

}  // namespace

std::uint64_t now_unix_seconds() {
    std::int64_t seconds;
    {
        std::lock_guard lock(g_clock_mutex);
        if (g_clock) {
            seconds = g_clock();
        } else {
            seconds =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
        }
    }
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

namespace testing {
void set_clock(std::function<std::int64_t()> seconds) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(seconds);
}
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
    e.set_password(password.bytes(), entry_key);
    e.last_modified = now_unix_seconds();
    return e;  // the password buffer is wiped as it goes out of scope
}

void PasswordEntry::serialize(json::Writer& out) const {
    out.begin_object();
    out.key("id");
    out.string(id);
    out.key("title");
    out.string(title.view());
    out.key("username");
    out.string(username.view());
    out.key("encrypted_password_b64");
    out.string(encrypted_password_b64);
    write_optional(out, "url", url);
    write_optional(out, "notes", notes);
    out.key("last_modified");
    out.number(last_modified);
    out.end_object();
}

Result<PasswordEntry, json::Error> PasswordEntry::from_value(const json::Value& v) {
    auto rec = TRY(json::Record::open(v, "PasswordEntry", kEntryKeys));
    PasswordEntry e;
    e.id = TRY(rec.required("id", json::as_string));
    e.title = TRY(rec.required("title", as_wiped));
    e.username = TRY(rec.required("username", as_wiped));
    e.encrypted_password_b64 = TRY(rec.required("encrypted_password_b64", json::as_string));
    e.url = TRY(rec.optional("url", as_wiped));
    e.notes = TRY(rec.optional("notes", as_wiped));
    e.last_modified = TRY(rec.required("last_modified", json::as_u64));
    e.hash = TRY(rec.optional("hash", json::as_string)).value_or(std::string());
    return e;
}

Result<PasswordEntry, json::Error> PasswordEntry::read_from(json::PullReader& r) {
    PasswordEntry e;
    auto done = json::read_record(r, "PasswordEntry", kEntryKeys, kEntryRequired,
                                  [&e](std::size_t i, json::PullReader& m) -> Result<void, json::Error> {
                                      const std::string_view key = kEntryKeys[i];
                                      switch (i) {
                                          case 0:
                                              e.id = TRY(json::read_string(m, key));
                                              break;
                                          case 1:
                                              e.title = TRY(read_wiped(m, key));
                                              break;
                                          case 2:
                                              e.username = TRY(read_wiped(m, key));
                                              break;
                                          case 3:
                                              e.encrypted_password_b64 = TRY(json::read_string(m, key));
                                              break;
                                          case 4:
                                              e.url = TRY(read_wiped(m, key));
                                              break;
                                          case 5:
                                              e.notes = TRY(read_wiped(m, key));
                                              break;
                                          case 6:
                                              e.last_modified = TRY(json::read_u64(m, key));
                                              break;
                                          default:
                                              e.hash = TRY(json::read_string(m, key));
                                              break;
                                      }
                                      return {};
                                  });
    if (!done.has_value()) return fail(std::move(done.error()));
    return e;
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

void Folder::serialize(json::Writer& out) const {
    out.begin_object();
    out.key("id");
    out.string(id.view());
    out.key("name");
    out.string(name.view());
    out.key("subfolders");
    out.begin_array();
    for (const Folder& f : subfolders) f.serialize(out);
    out.end_array();
    out.key("entries");
    out.begin_array();
    for (const PasswordEntry& e : entries) e.serialize(out);
    out.end_array();
    out.end_object();
}

Result<Folder, json::Error> Folder::from_value(const json::Value& v) {
    auto rec = TRY(json::Record::open(v, "Folder", kFolderKeys));
    Folder f;
    f.id = TRY(rec.required("id", as_wiped));
    f.name = TRY(rec.required("name", as_wiped));
    // Nesting is bounded by the reader's depth limit, so the recursion is too.
    f.subfolders = TRY(rec.required("subfolders", json::array_of(json::nested(&Folder::from_value))));
    f.entries = TRY(rec.required("entries", json::array_of(json::nested(&PasswordEntry::from_value))));
    return f;
}

Result<Folder, json::Error> Folder::read_from(json::PullReader& r) {
    Folder f;
    auto done = json::read_record(
        r, "Folder", kFolderKeys, kFolderRequired,
        [&f](std::size_t i, json::PullReader& m) -> Result<void, json::Error> {
            const std::string_view key = kFolderKeys[i];
            switch (i) {
                case 0:
                    f.id = TRY(read_wiped(m, key));
                    break;
                case 1:
                    f.name = TRY(read_wiped(m, key));
                    break;
                case 2:
                    // Nesting is bounded by the reader's depth limit, so the recursion is too.
                    return json::read_array(m, key, [&f](json::PullReader& el) -> Result<void, json::Error> {
                        f.subfolders.push_back(TRY(Folder::read_from(el)));
                        return {};
                    });
                default:
                    return json::read_array(m, key, [&f](json::PullReader& el) -> Result<void, json::Error> {
                        f.entries.push_back(TRY(PasswordEntry::read_from(el)));
                        return {};
                    });
            }
            return {};
        });
    if (!done.has_value()) return fail(std::move(done.error()));
    return f;
}

Result<Folder, json::Error> Folder::deserialize(std::string_view text) { return from_text<Folder>(text); }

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
    v.version = 4;
    v.created_at = now_unix_seconds();
    v.updated_at = v.created_at;
    v.serial_number = 1;
    v.root.id = WipedText(kRootId);
    v.root.name = WipedText("Root");
    v.salt = WipedText(salt);
    v.google_account_email = optional_text(google_account_email);
    return v;
}

void Vault::serialize(json::Writer& out) const {
    out.begin_object();
    if (!vault_id.empty()) {
        out.key("vault_id");
        out.string(vault_id.view());
    }
    out.key("version");
    out.number(version);
    out.key("created_at");
    out.number(created_at);
    out.key("updated_at");
    out.number(updated_at);
    out.key("serial_number");
    out.number(serial_number);
    out.key("root");
    root.serialize(out);
    out.key("salt");
    out.string(salt.view());
    write_optional(out, "google_account_email", google_account_email);
    out.end_object();
}

Result<SecretBytes, json::Error> Vault::to_json() const {
    // Sized up front: regrowing a multi-megabyte buffer copies and wipes it again at every step.
    json::Writer w(estimated_json_size(*this));
    serialize(w);
    return std::move(w).finish();
}

Result<Vault, json::Error> Vault::from_value(const json::Value& v) {
    auto rec = TRY(json::Record::open(v, "Vault", kVaultKeys));
    Vault out;
    out.vault_id = TRY(rec.optional("vault_id", as_wiped)).value_or(WipedText());
    out.version = TRY(rec.required("version", json::as_u32));
    out.created_at = TRY(rec.required("created_at", json::as_u64));
    out.updated_at = TRY(rec.required("updated_at", json::as_u64));
    out.serial_number = TRY(rec.optional("serial_number", json::as_u64)).value_or(0);
    out.root = TRY(rec.required("root", json::nested(&Folder::from_value)));
    out.salt = TRY(rec.required("salt", as_wiped));
    out.google_account_email = TRY(rec.optional("google_account_email", as_wiped));
    return out;
}

Result<Vault, json::Error> Vault::read_from(json::PullReader& r) {
    Vault out;
    auto done = json::read_record(r, "Vault", kVaultKeys, kVaultRequired,
                                  [&out](std::size_t i, json::PullReader& m) -> Result<void, json::Error> {
                                      const std::string_view key = kVaultKeys[i];
                                      switch (i) {
                                          case 0:
                                              out.vault_id = TRY(read_wiped(m, key));
                                              break;
                                          case 1:
                                              out.version = TRY(json::read_u32(m, key));
                                              break;
                                          case 2:
                                              out.created_at = TRY(json::read_u64(m, key));
                                              break;
                                          case 3:
                                              out.updated_at = TRY(json::read_u64(m, key));
                                              break;
                                          case 4:
                                              out.serial_number = TRY(json::read_u64(m, key));
                                              break;
                                          case 5:
                                              out.root = TRY(Folder::read_from(m));
                                              break;
                                          case 6:
                                              out.salt = TRY(read_wiped(m, key));
                                              break;
                                          default:
                                              out.google_account_email = TRY(read_wiped(m, key));
                                              break;
                                      }
                                      return {};
                                  });
    if (!done.has_value()) return fail(std::move(done.error()));
    return out;
}

Result<Vault, json::Error> Vault::deserialize(std::string_view text) { return from_text<Vault>(text); }

bool Vault::is_identical(const Vault& a, const Vault& b) {
    if (a.effective_vault_id() != b.effective_vault_id()) return false;
    if (a.version != b.version || a.created_at != b.created_at || a.updated_at != b.updated_at ||
        a.serial_number != b.serial_number)
        return false;
    if (trimmed_salt(a.salt.view()) != trimmed_salt(b.salt.view())) return false;
    if (!optional_equal(a.google_account_email, b.google_account_email)) return false;
    return Folder::eq(a.root, b.root);
}

bool Vault::same_content(const Vault& a, const Vault& b, const hardening::LockedKey& master_key) {
    const hardening::SharedKey key_a = a.entry_key(master_key);
    const hardening::SharedKey key_b = b.entry_key(master_key);
    if (a.effective_vault_id() != b.effective_vault_id()) return false;
    if (!optional_equal(a.google_account_email, b.google_account_email)) return false;
    const bool keys_same = hardening::keys_equal(*key_a, *key_b);

    auto same_password = [&](const PasswordEntry& x, const PasswordEntry& y) {
        if (keys_same && x.encrypted_password_b64 == y.encrypted_password_b64) return true;
        const std::optional<SecretString> px = x.decrypt_password(*key_a);
        if (!px) return false;
        const std::optional<SecretString> py = y.decrypt_password(*key_b);
        return py.has_value() && *px == *py;
    };

    std::vector<std::pair<const Folder*, const Folder*>> stack{{&a.root, &b.root}};
    while (!stack.empty()) {
        const auto [fa, fb] = stack.back();
        stack.pop_back();
        if (fa->id != fb->id || fa->name != fb->name) return false;
        if (fa->entries.size() != fb->entries.size() || fa->subfolders.size() != fb->subfolders.size()) return false;
        for (std::size_t i = 0; i < fa->entries.size(); ++i) {
            const PasswordEntry& x = fa->entries[i];
            const PasswordEntry& y = fb->entries[i];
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
