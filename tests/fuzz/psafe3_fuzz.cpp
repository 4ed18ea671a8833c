// Fuzz target for the Password Safe V3 reader, two ways per input: the bytes as a whole database
// (opened, every field parsed, the HMAC checked), and the bytes as a list of fields written into a
// fresh database with a valid HMAC, so that field contents reach the whole import, tree included.
// Run by scripts/fuzz-imports.sh under the sanitizers; outcomes are not checked, only survival.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_driver.h"
#include "hardening.h"
#include "import/password_safe.h"
#include "support/psafe3_writer.h"

namespace tarnwick::fuzz {
namespace {

namespace fs = std::filesystem;
using test::Psafe3Spec;
using test::Psafe3TestField;
namespace ps = test::psafe3;

constexpr std::string_view kPassword = "fuzz";
// Preamble layout: tag, 32-byte salt, iteration count, stored hash of the stretched key.
constexpr std::size_t kIterationsAt = 36;
constexpr std::size_t kPreambleEnd = 72;
// No seed stretches more than this; a mutated count above it cannot match any password, so it is
// cut down to keep one input from costing seconds. Counts past the reader's bound stay as they
// are, so that its refusal is still reached.
constexpr std::uint32_t kMaxSeedIterations = 4096;
// The field-list form: at most this many fields, each a type byte, a length byte (0xFF: two more
// little-endian length bytes follow) and that many data bytes.
constexpr std::size_t kMaxListFields = 512;

struct Scratch {
    fs::path dir;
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

std::span<const unsigned char> bytes_of(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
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
            if (parsed.has_value()) import::wipe_psafe3_field(*parsed);
            else (void)import::header_field_error(parsed.error());
            if (type == ps::kEnd) in_header = false;
        } else {
            auto parsed = import::parse_psafe3_record_field(type, std::move((*field)->data));
            if (parsed.has_value()) import::wipe_psafe3_field(*parsed);
            else (void)import::invalid_record_field_error(parsed.error());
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

std::vector<Psafe3TestField> decode_fields(std::span<const unsigned char> in) {
    std::vector<Psafe3TestField> fields;
    std::size_t i = 0;
    while (i + 2 <= in.size() && fields.size() < kMaxListFields) {
        const std::uint8_t type = in[i];
        std::size_t length = in[i + 1];
        i += 2;
        if (length == 0xFF && i + 2 <= in.size()) {
            length = in[i] | (static_cast<std::size_t>(in[i + 1]) << 8);
            i += 2;
        }
        length = std::min(length, in.size() - i);
        fields.push_back({type, std::string(reinterpret_cast<const char*>(in.data() + i), length)});
        i += length;
    }
    return fields;
}

std::string encode_fields(const std::vector<Psafe3TestField>& fields) {
    std::string out;
    for (const auto& f : fields) {
        out.push_back(static_cast<char>(f.type));
        if (f.data.size() < 0xFF) {
            out.push_back(static_cast<char>(f.data.size()));
        } else {
            out.push_back('\xFF');
            out.push_back(static_cast<char>(f.data.size() & 0xFF));
            out.push_back(static_cast<char>((f.data.size() >> 8) & 0xFF));
        }
        out += f.data;
    }
    return out;
}

std::string database_of(std::vector<Psafe3TestField> fields) {
    Psafe3Spec spec;
    spec.password = std::string(kPassword);
    spec.header = std::move(fields);
    spec.records.clear();
    return test::write_psafe3(spec);
}

void as_field_list(std::span<const unsigned char> input) {
    Scratch& s = scratch();
    const std::string db = database_of(decode_fields(input));
    (void)open_and_walk(bytes_of(db), kPassword);
    {
        std::ofstream out(s.file, std::ios::binary | std::ios::trunc);
        out.write(db.data(), static_cast<std::streamsize>(db.size()));
    }
    (void)import::import_password_safe(s.file, bytes_of(kPassword), *s.key);
}

void psafe3_target(std::span<const unsigned char> input) {
    as_database(input);
    as_field_list(input);
}

// Small valid databases, header and records as one field list: the version first, a few header
// fields, then records with nested and over-deep groups, multi-block and non-ASCII texts, repeated
// and unknown fields, and records the import drops.
std::vector<std::vector<Psafe3TestField>> seed_lists() {
    const Psafe3TestField version{ps::kVersion, std::string("\x0d\x03", 2)};
    const Psafe3TestField header_end{ps::kEnd, ""};
    const std::string uuid(16, '\x11');
    std::string deep;
    for (int i = 1; i <= 20; ++i) deep += (i > 1 ? "." : "") + std::to_string(i);
    return {
        {version, header_end},
        {version, {0x01, uuid}, {0x04, std::string("\x00\x5e\x1c\x65", 4)}, {0x07, "user"}, header_end,
         {ps::kUuid, uuid}, {ps::kGroup, "a.b.c"}, {ps::kTitle, "Title"}, {ps::kUser, "alice"},
         {ps::kPassword, "p\xC3\xA4ss word longer than one block"}, {ps::kUrl, "https://example.com/login"},
         {ps::kNotes, "two\r\nlines"}, {ps::kEnd, ""}},
        {version, header_end, {ps::kGroup, deep}, {ps::kTitle, ""}, {ps::kUrl, "http://only-url.example"},
         {ps::kPassword, "x"}, {ps::kEnd, ""}, {ps::kNotes, "dropped: no title, user or password"}, {ps::kEnd, ""},
         {ps::kGroup, ".lead..double.trail."}, {ps::kTitle, "t1"}, {ps::kTitle, "t2 repeated"},
         {0x0a, std::string("\x01\x02\x03\x04", 4)}, {0x11, std::string("\x05\x00", 2)}, {0x42, "unknown"},
         {ps::kUser, "u"}, {ps::kEnd, ""}},
    };
}

}  // namespace
}  // namespace tarnwick::fuzz

// Arguments as the driver takes them; TARNWICK_FUZZ_PSAFE3_PASSWORDS may list, one per line, the
// passwords of real databases among the seed files. Generated seeds are added to the given ones.
int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using namespace tarnwick;
    auto& s = fuzz::scratch();
    s.dir = fuzz::make_scratch_dir("psafe3-fuzz");
    if (s.dir.empty()) return 2;
    s.file = s.dir / "input.psafe3";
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

    std::vector<std::string> args(argv, argv + argc);
    const auto lists = fuzz::seed_lists();
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const fs::path db = s.dir / ("seed" + std::to_string(i) + ".psafe3");
        const fs::path list = s.dir / ("seed" + std::to_string(i) + ".fields");
        std::ofstream(db, std::ios::binary) << fuzz::database_of(lists[i]);
        std::ofstream(list, std::ios::binary) << fuzz::encode_fields(lists[i]);
        args.push_back(db.string());
        args.push_back(list.string());
    }
    std::vector<char*> new_argv;
    for (std::string& a : args) new_argv.push_back(a.data());
    new_argv.push_back(nullptr);

    const int rc = fuzz::run(static_cast<int>(args.size()), new_argv.data(), fuzz::psafe3_target);
    std::error_code ec;
    fs::remove_all(s.dir, ec);
    return rc;
}
