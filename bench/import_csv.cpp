// CSV import at scale: exports of 10,000 and 100,000 rows (five columns under the headers the
// importer knows, a third of the rows with notes, one row in twenty folding into an earlier one on
// another page of its site) imported from a file. Targets: the 10,000-row import under 100 ms and
// growth to 100,000 rows of at most 11x. Sealing every password is part of the import.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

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

double import_seconds(const std::filesystem::path& p, const hardening::LockedKey& key, int rounds,
                      std::size_t expected_entries) {
    // Released outside the timing: the folder goes to the caller.
    std::optional<Result<vault::Folder, std::string>> imported;
    return bench::median_seconds(
        rounds, [&] { imported.emplace(import::import_csv(p, key)); },
        [&] {
            if (!imported->has_value() || (*imported)->entries.size() != expected_entries ||
                with_notes(**imported) < expected_entries / 3) {
                std::fprintf(stderr, "import failed: %s\n",
                             imported->has_value() ? "wrong entry or note count" : imported->error().c_str());
                std::exit(2);
            }
            imported.reset();
        });
}

}  // namespace

int main() {
    hardening::KeyBytes raw;
    random::fill(raw);
    const hardening::SharedKey key = hardening::locked_key_from_bytes(raw);

    char tmpl[] = "/tmp/tarnwick-bench-csv.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::filesystem::path dir(tmpl);
    const std::filesystem::path small_file = dir / "small.csv";
    const std::filesystem::path large_file = dir / "large.csv";
    write_export(small_file, 10'000);
    write_export(large_file, 100'000);

    const double t_small = import_seconds(small_file, *key, 9, 9'500);
    const double t_large = import_seconds(large_file, *key, 5, 95'000);
    bool ok = bench::report_time("import 10,000 CSV rows", t_small, 0.100);
    std::printf("%-44s %9.3f ms (median, reported only)\n", "import 100,000 CSV rows", t_large * 1e3);
    ok = bench::report_growth("import", t_small, t_large) && ok;

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return ok ? 0 : 1;
}
