// CSV import at scale: exports of 10,000 and 100,000 rows (five columns under the headers the
// importer knows, a third of the rows with notes, one row in twenty folding into an earlier one on
// another page of its site) imported from a file. Targets, in thread CPU time with the wall time
// beside it: the 10,000-row import under 100 ms, the 100,000-row import within 0.5 s and growth
// from one to the other of at most 11x. Sealing every password is part of the import.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "bench_util.h"
#include "hardening.h"
#include "import/csv.h"
#include "random.h"

using namespace tarnwick;

namespace {

void write_export(const std::filesystem::path& p, std::size_t rows) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << "name,url,username,password,notes\n";
    for (std::size_t n = 0; n < rows; ++n) {
        // Every 20th row repeats the credential of the row before it on another page of the site.
        const std::size_t id = n % 20 == 19 ? n - 1 : n;
        const std::string tag = std::to_string(id);
        const char* page = n % 20 == 19 ? "/account" : "/login";
        out << ","
            << "https://www.site" << tag << ".example.co.uk" << page << ",user" << tag << "@example.com,"
            << "pw-" << tag << "-Xq7!vLm2,";
        if (n % 3 == 0) out << "\"Recovery codes kept offline, rotated for entry " << tag << "\"";
        out << "\n";
    }
}

// Every third row carries a note, and none of the folded rows (n % 20 == 19) is one whose own note
// is lost, so the notes that arrive show the notes column was read.
std::size_t with_notes(const vault::Folder& f) {
    std::size_t n = 0;
    for (const vault::PasswordEntry& e : f.entries) n += e.notes.has_value() ? 1 : 0;
    return n;
}

// One file's import, checked after each run and released outside the timing: the folder goes to
// the caller.
class Import {
  public:
    Import(std::filesystem::path p, const hardening::LockedKey& key, std::size_t expected_entries)
        : path_(std::move(p)), key_(key), expected_(expected_entries) {}
    void run() { imported_.emplace(import::import_csv(path_, key_)); }
    void check_and_release() {
        if (!imported_->has_value() || (*imported_)->folder.entries.size() != expected_ ||
            with_notes((*imported_)->folder) < expected_ / 3) {
            std::fprintf(stderr, "import failed: %s\n",
                         imported_->has_value() ? "wrong entry or note count" : imported_->error().c_str());
            std::exit(2);
        }
        imported_.reset();
    }

  private:
    std::filesystem::path path_;
    const hardening::LockedKey& key_;
    std::size_t expected_;
    std::optional<Result<import::CsvImported, std::string>> imported_;
};

}  // namespace

int main() {
    hardening::KeyBytes raw;
    random::fill(raw);
    const hardening::SharedKey key = hardening::locked_key_from_bytes(raw);

    char tmpl[] = "/tmp/tarnwick-bench-csv.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 2;
    const std::filesystem::path dir(tmpl);
    const std::filesystem::path small_file = dir / "small.csv";
    const std::filesystem::path large_file = dir / "large.csv";
    write_export(small_file, 10'000);
    write_export(large_file, 100'000);

    Import small(small_file, *key, 9'500), large(large_file, *key, 95'000);
    const bench::Growth t = bench::measure_growth(
        7, 3, [&] { small.run(); }, [&] { small.check_and_release(); }, [&] { large.run(); },
        [&] { large.check_and_release(); });
    bool ok = bench::report_cpu_time("import 10,000 CSV rows", t.small, t.small_wall, 0.100);
    ok = bench::report_cpu_time("import 100,000 CSV rows", t.large, t.large_wall, 0.500) && ok;
    ok = bench::report_growth("import", t) && ok;

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return ok ? 0 : 1;
}
