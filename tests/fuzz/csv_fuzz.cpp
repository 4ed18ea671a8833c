// Fuzz target for the CSV import: each input becomes the one file import_csv reads, and the pieces
// of its first lines also go through the header matcher and the site-domain reduction directly.
// Run by scripts/fuzz.sh under the sanitizers; the outcome of an import is not checked.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "hardening.h"
#include "import/csv.h"

namespace tarnwick::fuzz {
namespace {

namespace fs = std::filesystem;

// The direct calls see at most this many comma-separated pieces, so that a long input costs the
// import, not thousands of domain look-ups.
constexpr std::size_t kMaxPieces = 32;

struct Scratch {
    fs::path file;
    hardening::SharedKey key;
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

void csv_target(std::span<const unsigned char> input) {
    Scratch& s = scratch();
    write_file(s.file, input);
    (void)import::import_csv(s.file, *s.key);

    // Split on commas, unquoted: the header matcher gets the first line's cells, the domain
    // reduction every piece.
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    auto pieces = [](std::string_view t) {
        std::vector<std::string_view> out;
        std::size_t start = 0;
        while (out.size() < kMaxPieces) {
            const std::size_t comma = t.find(',', start);
            out.push_back(t.substr(start, comma == std::string_view::npos ? t.npos : comma - start));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        return out;
    };
    for (std::string_view piece : pieces(text)) (void)import::site_domain(piece);
    const std::vector<std::string_view> header = pieces(text.substr(0, text.find('\n')));
    (void)import::detect_columns(header);
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using namespace tarnwick;
    auto& s = fuzz::scratch();
    s.file = fuzz::use_scratch_home("csv-fuzz") / "input.csv";
    s.key = fuzz::fixed_key(0xA5, 7);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarnwick::fuzz::csv_target(std::span<const unsigned char>(data, size));
    return 0;
}
