// CSV import: turns one CSV export of another password manager into a new folder of sealed
// entries, recognising the exporters' column names and folding rows that describe the same
// credential. It reads the one file it is given and nothing else; it never touches a vault (the
// caller drops duplicates and adds the folder) and never keeps a password in an unwiped buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardening.h"
#include "result.h"
#include "vault.h"

namespace tarnwick::import {

// 64 MiB is accepted, one byte more is not; checked against the metadata and while reading.
inline constexpr std::uint64_t kMaxCsvBytes = 64ull * 1024 * 1024;
// Records after the header row, readable or not.
inline constexpr std::size_t kMaxCsvRecords = 100000;
// Notes grow by "Also used on:" lines only while they stay below this many bytes.
inline constexpr std::size_t kMaxFoldedNotesBytes = 65536;

// The 0-based header column of each role; the leftmost matching cell wins.
struct CsvColumns {
    std::optional<std::size_t> title;
    std::optional<std::size_t> username;
    std::optional<std::size_t> password;
    std::optional<std::size_t> url;
    std::optional<std::size_t> notes;

    friend bool operator==(const CsvColumns&, const CsvColumns&) = default;
};

// Matches each cell, lower-cased and untrimmed, against the exporters' header names.
CsvColumns detect_columns(const std::vector<std::string_view>& header);

// The site a url text stands for when rows are folded: the registrable domain of its host, else
// the last two dot-separated pieces in lower case. Empty for an empty text.
std::string site_domain(std::string_view url_text);

// site_domain for the many urls of one import. It keeps the answers for the hosts and parent
// domains it has looked up last (a few thousand names), so the suffix list is consulted about
// once per distinct name: the rows of one site share the whole lookup, and the hosts under one
// registrable domain all but their own names. What it keeps is wiped when it goes.
class SiteDomains {
  public:
    SiteDomains();
    ~SiteDomains();
    SiteDomains(const SiteDomains&) = delete;
    SiteDomains& operator=(const SiteDomains&) = delete;

    std::string of(std::string_view url_text);

    struct Known;  // what has been looked up, private to the importer

  private:
    std::unique_ptr<Known> known_;
};

// Records after the header that gave no entry and were not folded into one: the user is told.
struct CsvSkipped {
    std::size_t without_password = 0;  // the password field empty or missing
    std::size_t unreadable = 0;        // a field that is not UTF-8

    std::size_t total() const { return without_password + unreadable; }
    friend bool operator==(const CsvSkipped&, const CsvSkipped&) = default;
};

struct CsvImported {
    vault::Folder folder;
    CsvSkipped skipped;
};

// Reads the CSV file at `path` and returns a folder "Imported {unix seconds}" holding one entry
// per distinct credential, each password sealed under `entry_key`, with the count of records it
// skipped. Failures are texts ready to show; nothing has been changed when one is returned.
Result<CsvImported, std::string> import_csv(const std::filesystem::path& path, const hardening::LockedKey& entry_key);

namespace testing {
// Runs after the size in the file's metadata has been accepted and before the first byte is
// read, so that a test can grow the file in between as a concurrent writer would.
void set_after_size_check(std::function<void()> hook);
}  // namespace testing

}  // namespace tarnwick::import
