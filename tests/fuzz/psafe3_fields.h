// The field-list form of Password Safe fuzz inputs, shared by the driver and the seed writer: a
// list of fields becomes a fresh database with a valid HMAC under the password "fuzz", so that
// mutated field contents reach the whole import instead of stopping at the HMAC.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/psafe3_writer.h"

namespace tarnwick::fuzz {

using test::Psafe3Spec;
using test::Psafe3TestField;
namespace ps = test::psafe3;

inline constexpr std::string_view kPsafe3Password = "fuzz";
// At most this many fields, each a type byte, a length byte (0xFF: two more little-endian length
// bytes follow) and that many data bytes.
inline constexpr std::size_t kMaxListFields = 512;

inline std::vector<Psafe3TestField> decode_fields(std::span<const unsigned char> in) {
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

inline std::string encode_fields(const std::vector<Psafe3TestField>& fields) {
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

inline std::string database_of(std::vector<Psafe3TestField> fields) {
    Psafe3Spec spec;
    spec.password = std::string(kPsafe3Password);
    spec.header = std::move(fields);
    spec.records.clear();
    return test::write_psafe3(spec);
}

// Small valid databases, header and records as one field list: the version first, a few header
// fields, then records with nested and over-deep groups, multi-block and non-ASCII texts, repeated
// and unknown fields, and records the import drops.
inline std::vector<std::vector<Psafe3TestField>> seed_lists() {
    const Psafe3TestField version{ps::kVersion, std::string("\x0d\x03", 2)};
    const Psafe3TestField header_end{ps::kEnd, ""};
    const std::string uuid(16, '\x11');
    std::string deep;
    for (int i = 1; i <= 20; ++i) deep += (i > 1 ? "." : "") + std::to_string(i);
    return {
        {version, header_end},
        {version,
         {0x01, uuid},
         {0x04, std::string("\x00\x5e\x1c\x65", 4)},
         {0x07, "user"},
         header_end,
         {ps::kUuid, uuid},
         {ps::kGroup, "a.b.c"},
         {ps::kTitle, "Title"},
         {ps::kUser, "alice"},
         {ps::kPassword, "p\xC3\xA4ss word longer than one block"},
         {ps::kUrl, "https://example.com/login"},
         {ps::kNotes, "two\r\nlines"},
         {ps::kEnd, ""}},
        {version,
         header_end,
         {ps::kGroup, deep},
         {ps::kTitle, ""},
         {ps::kUrl, "http://only-url.example"},
         {ps::kPassword, "x"},
         {ps::kEnd, ""},
         {ps::kNotes, "dropped: no title, user or password"},
         {ps::kEnd, ""},
         {ps::kGroup, ".lead..double.trail."},
         {ps::kTitle, "t1"},
         {ps::kTitle, "t2 repeated"},
         {0x0a, std::string("\x01\x02\x03\x04", 4)},
         {0x11, std::string("\x05\x00", 2)},
         {0x42, "unknown"},
         {ps::kUser, "u"},
         {ps::kEnd, ""}},
    };
}

}  // namespace tarnwick::fuzz
