// The CSV importer over libcsv (strict quoting, no trimming), the URL module and libpsl. Every
// field is copied out of the parser into a wiped buffer at once, and the parser's own buffer is
// wiped whenever it grows or is released, so no row's password outlives its processing.
#include "import/csv.h"

#include <csv.h>
#include <errno.h>
#include <fcntl.h>
#include <libpsl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <utility>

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

// ---- libcsv memory -------------------------------------------------------------------------
// libcsv keeps the field being read (a password, say) in one buffer it grows by a fixed block.
// These hooks wipe every block before it goes back, and grow by doubling so that one huge field
// costs linear, not quadratic, copying.

// Every block carries its usable size in a prefix of its own: libcsv takes all its blocks from
// these hooks, and the C libraries differ in how (and whether) they tell a block's size.
constexpr std::size_t kBlockPrefix = alignof(std::max_align_t);

std::size_t& block_size(void* user) {
    return *reinterpret_cast<std::size_t*>(static_cast<unsigned char*>(user) - kBlockPrefix);
}

void* new_block(std::size_t n) {
    if (n > SIZE_MAX - kBlockPrefix) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::malloc(n + kBlockPrefix));
    if (raw == nullptr) return nullptr;
    void* user = raw + kBlockPrefix;
    block_size(user) = n;
    return user;
}

void wiping_free(void* p) {
    if (p == nullptr) return;
    secure_wipe(p, block_size(p));
    std::free(static_cast<unsigned char*>(p) - kBlockPrefix);
}

void* wiping_realloc(void* old, std::size_t n) {
    if (old == nullptr) return new_block(n);
    const std::size_t have = block_size(old);
    if (n <= have) return old;
    void* fresh = new_block(std::max(n, 2 * have));
    if (fresh == nullptr) return nullptr;  // libcsv keeps the old block and reports CSV_ENOMEM
    std::memcpy(fresh, old, have);
    wiping_free(old);
    return fresh;
}

// Exporters' spacing is data: a header cell " Title" must not match, so nothing is trimmed.
int never_space(unsigned char) { return 0; }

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

// Feeds libcsv and turns its callbacks into rows: the header first, then records, each readable
// or not. A strict-quoting error makes its record unreadable; reading goes on after the next
// line break with a fresh parser, since libcsv cannot continue past an error itself.
class CsvImport {
  public:
    // Fingerprints are keyed with the entry key, the only key an import is given.
    explicit CsvImport(const hardening::LockedKey& key) : key_(key), fingerprints_(key) { start_parser(); }
    ~CsvImport() { csv_free(&parser_); }
    CsvImport(const CsvImport&) = delete;
    CsvImport& operator=(const CsvImport&) = delete;

    // One piece of the input. `past_limit`: the byte position after it is beyond kMaxCsvBytes
    // (the caller never lets a piece straddle that mark).
    void feed(std::span<const unsigned char> bytes, bool past_limit) {
        past_limit_ = past_limit;
        while (!bytes.empty() && !stopped()) {
            if (skipping_line_) {
                const auto eol =
                    std::find_if(bytes.begin(), bytes.end(), [](unsigned char c) { return c == '\n' || c == '\r'; });
                if (eol == bytes.end()) return;
                skipping_line_ = false;
                bytes = bytes.subspan(static_cast<std::size_t>(eol - bytes.begin()) + 1);
                continue;
            }
            const std::size_t used = csv_parse(&parser_, bytes.data(), bytes.size(), on_field, on_row, this);
            if (used == bytes.size() && csv_error(&parser_) == CSV_SUCCESS) return;
            fail_current_row(csv_strerror(csv_error(&parser_)));
            bytes = bytes.subspan(std::min(used, bytes.size()));
            skipping_line_ = true;
        }
    }

    // The input ended (or hit the read limit): the last row without a line break, then the end.
    void finish(bool past_limit) {
        past_limit_ = past_limit;
        if (!stopped() && !skipping_line_) csv_fini(&parser_, on_field, on_row, this);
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

  private:
    void start_parser() {
        csv_init(&parser_, CSV_STRICT | CSV_APPEND_NULL);
        csv_set_space_func(&parser_, never_space);
        csv_set_realloc_func(&parser_, wiping_realloc);
        csv_set_free_func(&parser_, wiping_free);
    }

    static void on_field(void* data, std::size_t len, void* self) {
        auto* me = static_cast<CsvImport*>(self);
        if (me->stopped()) return;
        const char* text = data != nullptr ? static_cast<const char*>(data) : "";
        // The buffers of earlier rows are reused: one allocation per column, not per field.
        if (me->field_count_ < me->fields_.size())
            me->fields_[me->field_count_].assign(text, len);
        else
            me->fields_.emplace_back(text, len);
        if (!utf8::is_valid(me->fields_[me->field_count_].view())) me->row_is_utf8_ = false;
        ++me->field_count_;
    }

    static void on_row(int, void* self) {
        auto* me = static_cast<CsvImport*>(self);
        if (!me->stopped()) {
            if (me->row_is_utf8_)
                me->readable_row();
            else
                me->unreadable_row("invalid UTF-8 in a field");
        }
        me->end_row();
    }

    void fail_current_row(const char* why) {
        unreadable_row(why);
        end_row();
        csv_free(&parser_);
        start_parser();
    }

    void end_row() {
        for (std::size_t i = 0; i < field_count_; ++i) fields_[i].clear();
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
        if (++records_ > kMaxCsvRecords) error_ = too_many_rows_text();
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
        if (password.empty()) return;
        folded_.add(fingerprints_, key_, field(columns_.title), field(columns_.username), password, field(columns_.url),
                    field(columns_.notes));
    }

    const hardening::LockedKey& key_;
    vault::Fingerprinter fingerprints_;
    csv_parser parser_{};
    std::vector<SecretString> fields_;  // the first field_count_ hold the current row
    std::size_t field_count_ = 0;
    bool row_is_utf8_ = true;
    bool skipping_line_ = false;
    bool past_limit_ = false;
    bool header_seen_ = false;
    CsvColumns columns_;
    std::size_t records_ = 0;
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

Result<vault::Folder, std::string> import_csv(const std::filesystem::path& path,
                                              const hardening::LockedKey& entry_key) {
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

    vault::Folder folder = vault::Folder::create("Imported " + std::to_string(vault::now_unix_seconds()));
    csv.folded().build_into(folder);
    return folder;
}

namespace testing {
void set_after_size_check(std::function<void()> hook) { after_size_check_hook() = std::move(hook); }
}  // namespace testing

}  // namespace tarnwick::import
