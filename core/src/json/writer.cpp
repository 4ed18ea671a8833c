/*
 * Builds compact JSON text piece by piece in one output buffer. Each value or key first calls
 * separate(), which writes the comma owed by the value before it; need_comma_ carries that debt
 * between calls. Strings and keys pass through write_escaped. A failure does not stop the writing:
 * it is remembered, and finish() then returns it in place of the text.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "json/check.h"

namespace tarnwick::json {

// ---------------------------------------------------------------------------------------------
// Writing.

namespace {

constexpr std::size_t kInitialOutput = 128;

// The two-character escapes: quote and backslash, and the five controls JSON names.
const char* short_escape(unsigned char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\f':
            return "\\f";
        case '\r':
            return "\\r";
        default:
            return nullptr;
    }
}

}  // namespace

Writer::Writer() : out_(kInitialOutput) {}
Writer::Writer(std::size_t initial_capacity) : out_(initial_capacity) {}

void Writer::separate() {
    // The comma is written late, when a next item really comes, so none trails. For [1,2], the
    // bracket leaves the flag clear, 1 sets it, and 2 writes the comma first.
    if (need_comma_) out_.push_back(',');
    need_comma_ = false;
}

void Writer::begin_object() {
    separate();
    out_.push_back('{');
}

void Writer::end_object() {
    // No separate() here: a comma still owed by the last member must not appear before the brace.
    // The closed object then owes one itself.
    out_.push_back('}');
    need_comma_ = true;
}

void Writer::begin_array() {
    separate();
    out_.push_back('[');
}

void Writer::end_array() {
    out_.push_back(']');
    need_comma_ = true;
}

void Writer::key(std::string_view k) {
    separate();
    write_escaped(k);
    out_.push_back(':');
    // The member's value follows without a comma.
    need_comma_ = false;
}

void Writer::string(std::string_view s) {
    separate();
    write_escaped(s);
    need_comma_ = true;
}

void Writer::boolean(bool b) {
    separate();
    out_.append(b ? "true" : "false");
    need_comma_ = true;
}

void Writer::null() {
    separate();
    out_.append("null");
    need_comma_ = true;
}

void Writer::write_signed(std::int64_t n) {
    separate();
    // The longest result, -9223372036854775808, has 20 characters. to_chars adds no terminator, so
    // the length comes from res.ptr.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
    need_comma_ = true;
}

void Writer::write_unsigned(std::uint64_t n) {
    separate();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
    need_comma_ = true;
}

void Writer::floating(double d) {
    if (!std::isfinite(d)) {
        // JSON has no spelling for these; none of our records holds a float.
        null();
        return;
    }
    separate();
    char buf[32];
    // Gives the shortest digits that read back as the same double, so 1.0 comes out as 1 and needs
    // the suffix added below.
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    out_.append(text);
    // Keep it a floating-point number when read back.
    if (text.find_first_of(".eE") == std::string_view::npos) out_.append(".0");
    need_comma_ = true;
}

void Writer::write_escaped(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    auto flush = [&](std::size_t upto) {
        if (upto > run) out_.append(s.substr(run, upto - run));
    };
    for (std::size_t i = 0;;) {
        // Plain runs are most of a vault's text.
        const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
        i = static_cast<std::size_t>(detail::skip_plain_string_bytes(bytes + i, bytes + s.size()) - bytes);
        if (i >= s.size()) break;
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const char* shortcut = short_escape(c);
        if (shortcut != nullptr || c < 0x20) {
            flush(i);
            if (shortcut != nullptr) {
                out_.append(shortcut);
            } else {
                const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
                out_.append(std::string_view(u, sizeof u));
            }
            // The escaped byte is already written in its new form, so the next run starts behind
            // it.
            run = ++i;
            continue;
        }
        // A valid multi-byte character is stepped over whole and stays in the current run, to be
        // copied unchanged.
        std::size_t len = utf8::sequence_length(s, i);
        if (len == 0) {
            set_failure("invalid UTF-8 in a string");
            // One byte forward keeps the loop moving; the bad byte may still be copied, since
            // finish() discards the text.
            len = 1;
        }
        i += len;
    }
    flush(s.size());
    out_.push_back('"');
}

void Writer::set_failure(std::string message) {
    // Later failures are ignored, so the message names the earliest cause.
    if (!failure_) failure_ = Error{std::move(message)};
}

Result<SecretBytes, Error> Writer::finish() && {
    if (failure_) {
        out_ = SecretBytes();  // wipes and releases the partial text
        return fail(std::move(*failure_));
    }
    return std::move(out_);
}

}  // namespace tarnwick::json
