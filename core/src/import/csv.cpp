// The CSV importer: its own reader of the file's records (RFC 4180 as the common exporters write
// it, read as lenient readers read it), the URL module and libpsl. Every field is built in a wiped
// buffer, so no row's password outlives its processing.
#include "import/csv.h"

#include <errno.h>
#include <fcntl.h>
#include <libpsl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "byte_text.h"
#include "fsutil.h"
#include "json/pull.h"
#include "lower_case.h"
#include "random.h"
#include "secret.h"
#include "slot_index.h"
#include "url.h"
#include "utf8.h"

namespace tarnwick::import {

namespace {

constexpr std::string_view kNoColumns = "Could not detect standard 'Title' or 'Password' columns in CSV.";
constexpr std::string_view kAlsoUsedOn = "Also used on: ";
constexpr std::string_view kUntitled = "Imported Entry";
constexpr std::string_view kAndroidScheme = "android://";
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

std::function<void()>& after_size_check_hook() {
    static std::function<void()> hook;
    return hook;
}

std::string size_exceeded_text() {
    return "CSV file exceeded maximum size (" + std::to_string(kMaxCsvBytes / kMiB) + " MiB).";
}

std::string too_many_rows_text() {
    return "CSV file has too many rows (maximum " + std::to_string(kMaxCsvRecords) + ").";
}

// ---- Domains -------------------------------------------------------------------------------

const psl_ctx_t* suffix_list() {
    // Debian's publicsuffix data, or libpsl's built-in copy when that is newer or missing.
    static const psl_ctx_t* const ctx = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    return ctx;
}

bool is_ip_literal(const std::string& host) {
    if (host.starts_with('[')) return true;
    // A scope suffix ("fe80::1%eth0") is a name to the import, as it was to inet_pton.
    if (host.find('%') != std::string::npos) return false;
    std::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

// What a domain-name parser accepts, which libpsl does not check itself: 1 to 253 bytes in
// labels of 1 to 63 bytes made of letters, digits, "-" and "_" (host names in the wild use it),
// or UTF-8 for international names.
bool is_domain_name(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    std::size_t label = 0;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c >= 0x80;
        if (!ok || ++label > 63) return false;
    }
    return label != 0;
}

}  // namespace

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Lower-cased names, each with the length of its registrable tail (npos: none).
struct SiteDomains::Known {
    std::unordered_map<json::String, std::size_t, TextHash, std::equal_to<>,
                       json::WipingAlloc<std::pair<const json::String, std::size_t>>>
        tails;
};

namespace {

constexpr std::size_t kNoDomain = std::string_view::npos;
// Names kept at most: a few thousand stay in the cache, where the rows of one site find them; an
// import of 100,000 distinct hosts would otherwise miss the cache on every lookup of a map that
// costs more than the suffix list it spares. When full, it starts afresh.
constexpr std::size_t kMaxKnownNames = 4096;

// libpsl's registrable-domain walk, with the answer for each name kept: a name that is a public
// suffix, or a single label, has no registrable domain; any other name's is its parent's, or the
// name itself when the parent has none. `name` ends where its host's text ends, so it is
// terminated.
// Only the names that are a registrable domain or have none are kept: those are what the rows of
// many hosts share ("example.co.uk", "co.uk"), while a host below a registrable domain, found
// again through its parent in one more suffix-list check, would fill the cache one row at a time.
std::size_t registrable_tail(const psl_ctx_t* psl, std::string_view name, SiteDomains::Known& known) {
    if (const auto it = known.tails.find(name); it != known.tails.end()) return it->second;
    std::size_t tail = kNoDomain;
    const std::size_t dot = name.find('.');
    if (dot != std::string_view::npos &&
        !psl_is_public_suffix2(psl, name.data(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE)) {
        tail = registrable_tail(psl, name.substr(dot + 1), known);
        if (tail == kNoDomain) tail = name.size();
    }
    if (tail != kNoDomain && tail < name.size()) return tail;
    if (known.tails.size() >= kMaxKnownNames) known.tails.clear();
    known.tails.emplace(json::String(name), tail);
    return tail;
}

bool is_ascii(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; });
}

std::optional<std::string> registrable_domain(std::string_view candidate, SiteDomains::Known& known) {
    if (!is_domain_name(candidate)) return std::nullopt;
    // libpsl reads the last labels of an address as if they were a domain ("0.1" of 127.0.0.1).
    // A name holds only what is_domain_name allows, so only one of digits and dots can be an
    // address.
    const bool maybe_address =
        std::all_of(candidate.begin(), candidate.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
    if (maybe_address && is_ip_literal(std::string(candidate))) return std::nullopt;
    const psl_ctx_t* psl = suffix_list();
    if (psl == nullptr) return std::nullopt;
    // An ASCII name lower-cases byte by byte, as libpsl's own conversion does for it.
    std::string host;
    if (is_ascii(candidate)) {
        host.assign(candidate);
        for (char& c : host)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    } else {
        const std::string text(candidate);
        char* lower = nullptr;
        if (psl_str_to_utf8lower(text.c_str(), "utf-8", nullptr, &lower) != PSL_SUCCESS || lower == nullptr) {
            psl_free_string(lower);
            return std::nullopt;
        }
        host.assign(lower);
        psl_free_string(lower);
    }
    const std::size_t tail = registrable_tail(psl, host, known);
    if (tail == kNoDomain) return std::nullopt;
    return host.substr(host.size() - tail);
}

// ---- Folding -------------------------------------------------------------------------------

// The fold map: one entry per credential, in the order credentials first appear, so that an
// import reads like its file. An entry is made, and its password sealed, when its credential first
// appears; later rows only add to its notes and may give it a title. An untitled entry shows its
// url (or "Imported Entry") until then.
//
// Rows are found by the bytes of their fingerprints through a slot index: a node-based map of hex
// strings costs two allocations a row and, at 100,000 rows, a cache miss at every node on the way
// in, on every lookup and on the way out.
class FoldMap {
  public:
    FoldMap() = default;
    FoldMap(const FoldMap&) = delete;
    FoldMap& operator=(const FoldMap&) = delete;

    // Folds one record in; every text passed is copied, never kept.
    void add(const vault::Fingerprinter& fingerprints, const hardening::LockedKey& entry_key, std::string_view title,
             std::string_view username, std::string_view password, std::string_view url, std::string_view notes) {
        const std::string domain = domains_.of(url);
        const std::span<const unsigned char> password_bytes(reinterpret_cast<const unsigned char*>(password.data()),
                                                            password.size());
        Digest digest = fingerprints.digest(title.empty() ? std::string_view(domain) : title, username, password_bytes);
        const auto [row, fresh] = index_.find_or_add(digests_, digest);
        secure_wipe(digest.data(), digest.size());
        if (fresh) {
            std::optional<std::string_view> url_field;
            if (!url.empty()) url_field = url;
            const std::string_view shown = !title.empty() ? title : !url.empty() ? url : kUntitled;
            entries_.push_back(vault::PasswordEntry::create(
                shown, username, SecretString(password.data(), password.size()), url_field, std::nullopt, entry_key));
            notes_.emplace_back(notes.data(), notes.size());
            untitled_.push_back(title.empty());
            return;
        }
        SecretString& row_notes = notes_[row];
        if (!url.empty() && row_notes.size() < kMaxFoldedNotesBytes) {
            // The separating line feed counts too, so that the notes always stay below the cap.
            const std::size_t grown = row_notes.size() + (row_notes.empty() ? 0 : 1) + kAlsoUsedOn.size() + url.size();
            if (grown < kMaxFoldedNotesBytes) {
                if (!row_notes.empty()) row_notes.push_back('\n');
                row_notes.append(kAlsoUsedOn);
                row_notes.append(url);
            }
        }
        if (untitled_[row] && !title.empty()) {
            entries_[row].title = title;
            untitled_[row] = false;
        }
    }

    void build_into(vault::Folder& folder) {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (!notes_[i].empty()) entries_[i].notes = vault::WipedText(std::move(notes_[i]));
        notes_.clear();
        if (folder.entries.empty()) {
            folder.entries = std::move(entries_);
        } else {
            folder.entries.reserve(folder.entries.size() + entries_.size());
            for (vault::PasswordEntry& e : entries_) folder.entries.push_back(std::move(e));
        }
        entries_.clear();
    }

    // Sized once from the file: growing the table rehashes every row seen so far.
    void expect_rows(std::size_t n) {
        digests_.reserve(n);
        index_.reserve(digests_, n);
    }

  private:
    using Digest = vault::Fingerprinter::Digest;
    // A fingerprint is a MAC under a key the file's author does not know, so its bytes are
    // already evenly spread: they serve as the hash, and no file can crowd one chain.
    struct DigestHash {
        std::uint64_t operator()(const Digest& d) const noexcept {
            std::uint64_t h = 0;
            std::memcpy(&h, d.data(), sizeof h);
            return h;
        }
    };
    // Fingerprints are made from the passwords, so they and the hash bits in the slots go the way
    // the passwords go: wiped whenever their memory is given back.
    using Index = SlotIndex<Digest, DigestHash, 1024, json::WipingAlloc<std::uint64_t>>;
    static_assert(kMaxCsvRecords <= Index::kMaxKeys);

    SiteDomains domains_;
    std::vector<vault::PasswordEntry> entries_;               // title as shown, notes still in notes_
    std::vector<SecretString> notes_;                         // per row
    std::vector<bool> untitled_;                              // per row: no row has brought a title yet
    std::vector<Digest, json::WipingAlloc<Digest>> digests_;  // per row
    Index index_;
};

// ---- Reading -------------------------------------------------------------------------------

// Reads the records of the file and turns them into rows: the header first, then records, each
// readable or not. The grammar is RFC 4180's (comma, double quote, CR, LF or CR LF) read as the
// exporters' own importers read it, so that no record is lost to a quoting slip:
// - a quote inside an unquoted field is a character of it ("pa"ss" is pa"ss);
// - text after a closing quote belongs to the field ("ab"cd is abcd);
// - a quoted field that is still open at the end of the file never closed: its opening quote is
//   taken as a character and what followed it is read again, so the lines it swallowed are
//   records again. (Inside such a field every quote was one of a doubled pair, so the second
//   reading cannot leave a field open: once is enough.)
// A record ends only at a line break outside quotes, so a line break inside a quoted multi-line
// field is never taken for the start of a record. Blank lines are no records.
class CsvImport {
  public:
    // Fingerprints are keyed with the entry key, the only key an import is given.
    explicit CsvImport(const hardening::LockedKey& key) : key_(key), fingerprints_(key) {}
    CsvImport(const CsvImport&) = delete;
    CsvImport& operator=(const CsvImport&) = delete;

    // One piece of the input. `past_limit`: the byte position after it is beyond kMaxCsvBytes
    // (the caller never lets a piece straddle that mark).
    void feed(std::span<const unsigned char> bytes, bool past_limit) {
        past_limit_ = past_limit;
        scan(bytes);
    }

    // The input ended (or hit the read limit): the last record without a line break, then the end.
    void finish(bool past_limit) {
        past_limit_ = past_limit;
        if (!stopped() && lex_ == Lex::Quoted) reread_unclosed_field();
        if (!stopped() && lex_ == Lex::Quoted) {
            // Not reachable by the argument above; should it be, the record is unreadable.
            end_field();
            row_is_utf8_ = false;
            end_record();
        } else if (!stopped() && lex_ != Lex::RecordStart) {
            end_field();
            end_record();
        }
        if (stopped()) return;
        if (!header_seen_) {
            error_ = std::string(kNoColumns);
            return;
        }
        if (past_limit_) error_ = size_exceeded_text();
    }

    void fail_with(std::string text) {
        if (!stopped()) error_ = std::move(text);
    }

    bool stopped() const { return error_.has_value(); }
    bool header_seen() const { return header_seen_; }
    const std::optional<std::string>& error() const { return error_; }
    FoldMap& folded() { return folded_; }
    CsvSkipped skipped() const { return skipped_; }

  private:
    enum class Lex : std::uint8_t { RecordStart, FieldStart, Unquoted, Quoted, QuoteInQuoted };

    static bool ends_unquoted(unsigned char c) { return c == ',' || c == '\r' || c == '\n'; }

    void scan(std::span<const unsigned char> bytes) {
        const unsigned char* p = bytes.data();
        const unsigned char* const end = p + bytes.size();
        while (p != end && !stopped()) {
            switch (lex_) {
                case Lex::RecordStart:
                    if (*p == '\r' || *p == '\n') {
                        ++p;
                        break;
                    }
                    lex_ = Lex::FieldStart;
                    [[fallthrough]];
                case Lex::FieldStart:
                    if (*p == '"') {
                        lex_ = Lex::Quoted;
                        ++p;
                        break;
                    }
                    lex_ = Lex::Unquoted;
                    [[fallthrough]];
                case Lex::Unquoted: {
                    const unsigned char* stop = std::find_if(p, end, ends_unquoted);
                    current().append(byte_text::as_text(std::span(p, stop)));
                    p = stop;
                    if (p != end) at_delimiter(*p++);
                    break;
                }
                case Lex::Quoted: {
                    const unsigned char* stop = std::find(p, end, static_cast<unsigned char>('"'));
                    current().append(byte_text::as_text(std::span(p, stop)));
                    p = stop;
                    if (p != end) {
                        lex_ = Lex::QuoteInQuoted;
                        ++p;
                    }
                    break;
                }
                case Lex::QuoteInQuoted:
                    if (*p == '"') {
                        current().push_back('"');
                        lex_ = Lex::Quoted;
                        ++p;
                    } else if (ends_unquoted(*p)) {
                        at_delimiter(*p++);
                    } else {
                        lex_ = Lex::Unquoted;  // the text after the closing quote
                    }
                    break;
            }
        }
    }

    // A comma ends the field; a line break ends the field and the record.
    void at_delimiter(unsigned char c) {
        end_field();
        if (c == ',') {
            lex_ = Lex::FieldStart;
            return;
        }
        end_record();
        lex_ = Lex::RecordStart;
    }

    void reread_unclosed_field() {
        SecretString& field = current();
        // The field's bytes as the file holds them: every quote in it was one of a doubled pair.
        SecretBytes raw(field.size() + field.size() / 8 + 16);
        for (const char c : field) {
            raw.push_back(static_cast<unsigned char>(c));
            if (c == '"') raw.push_back('"');
        }
        field.clear();
        field.push_back('"');
        lex_ = Lex::Unquoted;
        scan(raw.span());
    }

    // The field being read, after the field_count_ finished ones of this record.
    SecretString& current() {
        if (field_count_ == fields_.size()) fields_.emplace_back();
        return fields_[field_count_];
    }

    void end_field() {
        if (!utf8::is_valid(current().view())) row_is_utf8_ = false;
        ++field_count_;
    }

    void end_record() {
        if (!stopped()) {
            if (row_is_utf8_)
                readable_row();
            else
                unreadable_row("invalid UTF-8 in a field");
        }
        // The buffers of earlier records are reused: one allocation per column, not per field.
        for (std::size_t i = 0; i < field_count_ && i < fields_.size(); ++i) fields_[i].clear();
        field_count_ = 0;
        row_is_utf8_ = true;
    }

    void unreadable_row(std::string_view why) {
        if (!header_seen_) {
            error_ = "Failed to read headers: " + std::string(why);
            return;
        }
        if (past_limit_) {
            error_ = size_exceeded_text();
            return;
        }
        if (++records_ > kMaxCsvRecords) {
            error_ = too_many_rows_text();
            return;
        }
        ++skipped_.unreadable;
    }

    void readable_row() {
        if (!header_seen_) {
            header_seen_ = true;
            std::vector<std::string_view> cells;
            cells.reserve(field_count_);
            for (std::size_t i = 0; i < field_count_; ++i) cells.push_back(fields_[i].view());
            columns_ = detect_columns(cells);
            if (!columns_.title && !columns_.password) error_ = std::string(kNoColumns);
            return;
        }
        if (past_limit_) {
            error_ = size_exceeded_text();
            return;
        }
        if (++records_ > kMaxCsvRecords) {
            error_ = too_many_rows_text();
            return;
        }
        auto field = [&](const std::optional<std::size_t>& column) -> std::string_view {
            if (!column || *column >= field_count_) return {};
            return utf8::trim_white_space(fields_[*column].view());
        };
        const std::string_view password = field(columns_.password);
        if (password.empty()) {
            ++skipped_.without_password;
            return;
        }
        folded_.add(fingerprints_, key_, field(columns_.title), field(columns_.username), password, field(columns_.url),
                    field(columns_.notes));
    }

    const hardening::LockedKey& key_;
    vault::Fingerprinter fingerprints_;
    Lex lex_ = Lex::RecordStart;
    std::vector<SecretString> fields_;  // the first field_count_ hold the current record's finished fields
    std::size_t field_count_ = 0;
    bool row_is_utf8_ = true;
    bool past_limit_ = false;
    bool header_seen_ = false;
    CsvColumns columns_;
    std::size_t records_ = 0;
    CsvSkipped skipped_;
    FoldMap folded_;
    std::optional<std::string> error_;
};

std::string system_error_text(int errnum) { return fsutil::to_string(fsutil::io_error_from_errno(errnum)); }

// read(2) without EINTR; -1 with errno set on failure.
ssize_t read_some(int fd, unsigned char* into, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd, into, n);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Streams the file into the parser through a limit of kMaxCsvBytes + 1 bytes, in pieces that
// never straddle the kMaxCsvBytes mark, so a row knows whether it ends beyond it.
void read_into(int fd, CsvImport& csv) {
    constexpr std::uint64_t kReadLimit = kMaxCsvBytes + 1;
    SecretBytes chunk(kChunkBytes);
    chunk.resize(kChunkBytes);
    std::uint64_t position = 0;
    bool first = true;
    while (!csv.stopped() && position < kReadLimit) {
        std::uint64_t want = kChunkBytes;
        if (position < kMaxCsvBytes)
            want = std::min(want, kMaxCsvBytes - position);
        else
            want = kReadLimit - position;
        std::size_t got = 0;
        // The first piece holds at least three bytes when the file does, so a byte-order mark is
        // recognised even when the first read is short.
        do {
            const ssize_t n = read_some(fd, chunk.data() + got, static_cast<std::size_t>(want) - got);
            if (n < 0) {
                const std::string text = system_error_text(errno);
                csv.fail_with(csv.header_seen() ? "Failed to read file: " + text : "Failed to read headers: " + text);
                return;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        } while (first && got < 3 && got < want);
        if (got == 0) break;
        std::span<const unsigned char> piece(chunk.data(), got);
        if (first && piece.size() >= 3 && piece[0] == 0xEF && piece[1] == 0xBB && piece[2] == 0xBF)
            piece = piece.subspan(3);
        first = false;
        position += got;
        csv.feed(piece, position > kMaxCsvBytes);
    }
    csv.finish(position > kMaxCsvBytes);
}

}  // namespace

CsvColumns detect_columns(const std::vector<std::string_view>& header) {
    struct Name {
        std::string_view text;
        std::optional<std::size_t> CsvColumns::*role;
    };
    static constexpr Name kNames[] = {
        {"name", &CsvColumns::title},
        {"title", &CsvColumns::title},
        {"group/title", &CsvColumns::title},
        {"username", &CsvColumns::username},
        {"login_username", &CsvColumns::username},
        {"password", &CsvColumns::password},
        {"login_password", &CsvColumns::password},
        {"url", &CsvColumns::url},
        {"uri", &CsvColumns::url},
        {"login_uri", &CsvColumns::url},
        {"notes", &CsvColumns::notes},
        {"note", &CsvColumns::notes},  // Chrome and Edge
        {"extra", &CsvColumns::notes},
    };
    CsvColumns columns;
    for (std::size_t i = 0; i < header.size(); ++i) {
        for (const Name& name : kNames) {
            // The names are lower-case already, so comparing lower-cased forms matches any casing.
            if (lower_case::compare_lower(header[i], name.text) != 0) continue;
            std::optional<std::size_t>& slot = columns.*(name.role);
            if (!slot) slot = i;
            break;
        }
    }
    return columns;
}

SiteDomains::SiteDomains() : known_(std::make_unique<Known>()) {}
SiteDomains::~SiteDomains() = default;

std::string site_domain(std::string_view url_text) { return SiteDomains().of(url_text); }

std::string SiteDomains::of(std::string_view url_text) {
    if (url_text.empty()) return {};
    std::string candidate;
    if (const std::optional<std::string_view> host = url::simple_host(url_text)) {
        candidate = *host;
    } else if (const std::optional<url::Url> parsed = url::parse(url_text); parsed && !parsed->host.empty()) {
        candidate = parsed->host;
    } else if (url_text.starts_with(kAndroidScheme)) {
        const std::string_view rest = url_text.substr(kAndroidScheme.size());
        candidate = std::string(rest.substr(0, rest.find('/')));
    } else {
        candidate = std::string(url_text);
    }
    if (std::optional<std::string> domain = registrable_domain(candidate, *known_)) return std::move(*domain);
    // Not a name the suffix list knows: the last two pieces, empty ones counted.
    std::string_view rest = candidate;
    if (const std::size_t last = rest.rfind('.'); last != std::string_view::npos && last > 0) {
        if (const std::size_t before = rest.rfind('.', last - 1); before != std::string_view::npos)
            rest = rest.substr(before + 1);
    }
    std::string out(rest);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
}

Result<CsvImported, std::string> import_csv(const std::filesystem::path& path, const hardening::LockedKey& entry_key) {
    // The user picked this path, so a link to the file is followed.
    auto opened = fsutil::open_regular_file(path, fsutil::FinalLink::Follow);
    if (!opened.has_value()) {
        if (fsutil::is_not_regular(opened.error())) return fail(std::string("CSV import path must be a regular file."));
        return fail("Failed to open file: " + fsutil::to_string(opened.error()));
    }
    const fsutil::UniqueFd fd = std::move(opened).value();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("Failed to read file metadata: " + system_error_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxCsvBytes)
        return fail("CSV file is too large (" + std::to_string(size / kMiB) + " MiB; maximum " +
                    std::to_string(kMaxCsvBytes / kMiB) + " MiB).");
    if (after_size_check_hook()) after_size_check_hook()();

    // A row makes an id and seals a password: their random bytes are drawn in batches, and the
    // rows' texts are cut from shared chunks rather than allocated one by one.
    const random::BatchScope batch;
    const SecretArenaScope arena;
    CsvImport csv(entry_key);
    // A row that holds a password takes a few dozen bytes at the least; the record limit bounds the
    // guess for a file of short lines.
    constexpr std::uint64_t kBytesPerRowGuess = 32;
    csv.folded().expect_rows(
        static_cast<std::size_t>(std::min<std::uint64_t>(size / kBytesPerRowGuess, kMaxCsvRecords)));
    read_into(fd.get(), csv);
    if (csv.error()) return fail(*csv.error());

    CsvImported out{vault::Folder::create("Imported " + std::to_string(vault::now_unix_seconds())), csv.skipped()};
    csv.folded().build_into(out.folder);
    return out;
}

namespace testing {
void set_after_size_check(std::function<void()> hook) { after_size_check_hook() = std::move(hook); }
}  // namespace testing

}  // namespace tarnwick::import
