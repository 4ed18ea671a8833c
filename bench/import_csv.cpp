// CSV import at scale: an export of 10,000 rows (five columns, one row in twenty folding into an
// earlier one on another page of its site) imported from a file. Target under 100 ms (exit 1 when
// missed); 100,000 rows of the same mix are reported with their growth over the small import,
// which should stay near linear (aim: 12x at most). Sealing every password is part of the import.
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
    out << "name,url,username,password,note\n";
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

double import_seconds(const std::filesystem::path& p, const hardening::LockedKey& key, int rounds,
                      std::size_t expected_entries) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        // Released outside the timing: the folder goes to the caller.
        std::optional<Result<vault::Folder, std::string>> imported;
        best = std::min(best, bench::seconds_of([&] { imported.emplace(import::import_csv(p, key)); }));
        if (!imported->has_value() || (*imported)->entries.size() != expected_entries) {
            std::fprintf(stderr, "import failed: %s\n",
                         imported->has_value() ? "wrong entry count" : imported->error().c_str());
            std::exit(2);
        }
    }
    return best;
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

    const double t_small = import_seconds(small_file, *key, 10, 9'500);
    const bool small_ok = t_small < 0.100;
    std::printf("%-44s %9.3f ms (limit 100 ms) %s\n", "import 10,000 CSV rows", t_small * 1e3,
                small_ok ? "ok" : "OVER");

    // Reported, not enforced: on a shared machine the large import's cache behaviour varies more
    // than the small one's.
    const double t_large = import_seconds(large_file, *key, 3, 95'000);
    const double growth = t_large / t_small;
    std::printf("%-44s %9.3f ms (%.2fx the 10,000-row import, linear would be 10x, aim 12x) %s\n",
                "import 100,000 CSV rows", t_large * 1e3, growth, growth <= 12.0 ? "ok" : "OVER");

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return small_ok ? 0 : 1;
}
