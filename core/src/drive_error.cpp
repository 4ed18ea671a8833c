/*
 * Turns a DriveError into one line of debug text: fmt() picks the variant name by kind and, for
 * variants that carry text, has append_debug_quoted add it in quotes. Escaping keeps control
 * characters and malformed bytes out of the result. auth_cause is not printed, so cancelled and
 * revoked sign-ins differ only by their text.
 */
#include "drive_error.h"

#include <cstdio>
#include <string_view>

#include "utf8.h"

namespace tarnwick {

namespace {

// Appends `s` quoted, with the escapes a debug form uses: \" \\ \t \r \n \0, \u{..} for the other
// control characters (C1 included), and \xNN for bytes that are not UTF-8.
void append_debug_quoted(std::string& out, std::string_view s) {
    char buf[16];
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t len = utf8::sequence_length(s, i);
        const char* named = c == '"'    ? "\\\""
                            : c == '\\' ? "\\\\"
                            : c == '\t' ? "\\t"
                            : c == '\r' ? "\\r"
                            : c == '\n' ? "\\n"
                            : c == '\0' ? "\\0"
                                        : nullptr;
        if (named != nullptr) {
            out += named;
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        } else if (len == 0) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
            out += buf;
        } else {
            out.append(s.substr(i, len));
        }
        // A malformed byte counts as one, so the loop still advances and decoding resumes at the
        // very next byte.
        i += len == 0 ? 1 : len;
    }
    out.push_back('"');
}

}  // namespace

std::string DriveError::fmt() const {
    std::string out;
    auto with_text = [&](const char* name) {
        out = name;
        out.push_back('(');
        append_debug_quoted(out, text);
        out.push_back(')');
        return out;
    };
    switch (kind) {
        case Kind::AuthError:
            return with_text("AuthError");
        case Kind::NetworkError:
            return with_text("NetworkError");
        case Kind::Conflict:
            return "Conflict";
        case Kind::NotFound:
            return "NotFound";
        case Kind::Other:
            return with_text("Other");
    }
    // Reached only when kind holds a value outside the enumerators.
    return "DriveError";
}

}  // namespace tarnwick
