// Fuzz target for the Password Safe V3 reader, two ways per input: the bytes as a whole database
// (opened, every field parsed, the HMAC checked), and the bytes as a list of fields written into a
// fresh database with a valid HMAC, so that field contents reach the whole import, tree included.
// Run by scripts/fuzz.sh under the sanitizers; outcomes are not checked, only survival.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/psafe3_fields.h"
#include "hardening.h"
#include "import/password_safe.h"

namespace tarnwick::fuzz {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
constexpr std::string_view kPassword = kPsafe3Password;
// Preamble layout: tag, 32-byte salt, iteration count, stored hash of the stretched key.
constexpr std::size_t kIterationsAt = 36;
constexpr std::size_t kPreambleEnd = 72;
// No seed stretches more than this; a mutated count above it cannot match any password, so it is
// cut down to keep one input from costing seconds. Counts past the reader's bound stay as they
// are, so that its refusal is still reached.
constexpr std::uint32_t kMaxSeedIterations = 4096;

struct Scratch {
    fs::path file;
    hardening::SharedKey key;
    // "fuzz" first, then the passwords of the real databases given on the command line.
    std::vector<std::string> passwords;
    // Which password opened a preamble (salt, count, stored hash), or -1, so that real files are
    // not stretched once per candidate on every input.
    std::map<std::string, int> opened_by;
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

void note(const import::Psafe3Error& e) { (void)import::debug_string(e); }

// Every field of an opened database, the header ones parsed as header fields and the rest as
// record fields, then the trailer; each failure's message is built as the import builds it.
void walk(import::Psafe3Reader& reader) {
    if (auto v = import::read_psafe3_version(reader); !v.has_value()) note(v.error());
    bool in_header = true;
    for (;;) {
        auto field = import::read_psafe3_field(reader);
        if (!field.has_value()) {
            (void)(in_header ? import::header_field_error(field.error()) : import::record_field_error(field.error()));
            return;
        }
        if (!*field) break;
        const std::uint8_t type = (*field)->type;
        if (in_header) {
            auto parsed = import::parse_psafe3_header_field(type, std::move((*field)->data));
            if (parsed.has_value())
                import::wipe_psafe3_field(*parsed);
            else
                (void)import::header_field_error(parsed.error());
            if (type == ps::kEnd) in_header = false;
        } else {
            auto parsed = import::parse_psafe3_record_field(type, std::move((*field)->data));
            if (parsed.has_value())
                import::wipe_psafe3_field(*parsed);
            else
                (void)import::invalid_record_field_error(parsed.error());
        }
    }
    if (auto ok = import::verify_psafe3_hmac(reader); !ok.has_value()) (void)import::verification_error(ok.error());
}

// False only when the password was refused, so that the caller may try the next one.
bool open_and_walk(std::span<const unsigned char> bytes, std::string_view password) {
    import::Psafe3MemorySource source(bytes);
    auto reader = import::open_psafe3(source, bytes_of(password));
    if (!reader.has_value()) {
        note(reader.error());
        return reader.error().kind != import::Psafe3Error::Kind::InvalidPassword;
    }
    walk(*reader);
    return true;
}

void as_database(std::span<const unsigned char> input) {
    Scratch& s = scratch();
    Bytes bytes(input.begin(), input.end());
    if (bytes.size() >= kIterationsAt + 4) {
        std::uint32_t n = 0;
        for (int i = 3; i >= 0; --i) n = (n << 8) | bytes[kIterationsAt + static_cast<std::size_t>(i)];
        if (n > kMaxSeedIterations && n <= import::kPsafe3MaxIterations) {
            n %= kMaxSeedIterations;
            for (std::size_t i = 0; i < 4; ++i) bytes[kIterationsAt + i] = static_cast<unsigned char>(n >> (8 * i));
        }
    }
    if (bytes.size() < kPreambleEnd) {
        (void)open_and_walk(bytes, kPassword);
        return;
    }
    const std::string preamble(reinterpret_cast<const char*>(bytes.data()), kPreambleEnd);
    if (auto known = s.opened_by.find(preamble); known != s.opened_by.end()) {
        (void)open_and_walk(bytes, s.passwords[static_cast<std::size_t>(known->second < 0 ? 0 : known->second)]);
        return;
    }
    int opened = -1;
    for (std::size_t i = 0; i < s.passwords.size() && opened < 0; ++i)
        if (open_and_walk(bytes, s.passwords[i])) opened = static_cast<int>(i);
    s.opened_by.emplace(preamble, opened);
}

void as_field_list(std::span<const unsigned char> input) {
    Scratch& s = scratch();
    const std::string db = database_of(decode_fields(input));
    (void)open_and_walk(bytes_of(db), kPassword);
    write_file(s.file, bytes_of(db));
    (void)import::import_password_safe(s.file, bytes_of(kPassword), *s.key);
}

void psafe3_target(std::span<const unsigned char> input) {
    as_database(input);
    as_field_list(input);
}

}  // namespace
}  // namespace tarnwick::fuzz

// TARNWICK_FUZZ_PSAFE3_PASSWORDS may list, one per line, the passwords of real databases among
// the seed files.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using namespace tarnwick;
    auto& s = fuzz::scratch();
    s.file = fuzz::use_scratch_home("psafe3-fuzz") / "input.psafe3";
    s.key = fuzz::fixed_key(0x5A, 13);
    s.passwords.emplace_back(fuzz::kPassword);
    if (const char* list = std::getenv("TARNWICK_FUZZ_PSAFE3_PASSWORDS")) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const std::size_t nl = rest.find('\n');
            if (std::string_view pw = rest.substr(0, nl); !pw.empty()) s.passwords.emplace_back(pw);
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarnwick::fuzz::psafe3_target(std::span<const unsigned char>(data, size));
    return 0;
}
