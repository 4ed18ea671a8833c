/*
 * Walks JSON text by a single offset, handing out values as the caller asks for them.
 * PullReader::open first has the check pass accept the whole text and record offsets of arrays and
 * long strings; the later methods rest on that and test no syntax. A caller peeks, then calls the
 * method for that kind, which moves the offset past the value. The scalar readers at the end wrap
 * this in a kind test and consume a mismatched value too, so the enclosing record or array can
 * read on.
 */
#include "json/pull.h"

#include <limits>
#include <new>

#include "json/check.h"

namespace tarnwick::json {

// The check pass's helpers this file uses.
namespace {
using detail::classify_number;
using detail::decode_checked;
using detail::describe_number;
using detail::find_quote_or_backslash;
using detail::is_digit;
using detail::is_json_space;
using detail::LongString;
using detail::type_error;
using detail::value_error;
}  // namespace

Error missing_field(std::string_view key) { return Error{"missing field `" + std::string(key) + "`"}; }

namespace {

// Reads as the widest unsigned type and then narrows, so one body serves both widths. For a 32-bit
// U, 4294967295 is returned, while 4294967296 and -1 are value errors and 1.5 is a type error.
template <class U>
Result<U, Error> read_unsigned(PullReader& r, std::string_view field, std::string_view name) {
    if (r.peek() != PullReader::Kind::Numeric) return fail(pull_invalid_type(r, name, field));
    const Number n = r.number();
    switch (n.kind) {
        case Number::Kind::Unsigned:
            if (n.u > std::numeric_limits<U>::max()) return fail(value_error(n, name, field));
            return static_cast<U>(n.u);
        case Number::Kind::Signed:
            return fail(value_error(n, name, field));
        case Number::Kind::Float:
            break;
    }
    // The number is already consumed here, so the error is built from n; pull_invalid_type would
    // describe and skip the value after it.
    return fail(type_error(describe_number(n), name, field));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pull reading.

Result<PullReader, Error> PullReader::open(std::string_view text) {
    try {
        PullReader r(text);
        // Both tables hold offsets into the text, not pointers, so they stay valid when the reader
        // is moved into the Result.
        if (auto fault = check(text, &r.array_sizes_, &r.long_strings_)) return fail(std::move(*fault));
        return r;
    } catch (const std::bad_alloc&) {
        return fail(Error{"out of memory while parsing JSON"});
    }
}

void PullReader::skip_space() {
    while (pos_ < text_.size() && is_json_space(static_cast<unsigned char>(text_[pos_]))) ++pos_;
}

// Moves past white space only, so it can be repeated. One character decides the kind because the
// text is known to be valid; a value must still follow, as the index is not tested against the
// end.
PullReader::Kind PullReader::peek() {
    skip_space();
    switch (text_[pos_]) {
        case '{':
            return Kind::Object;
        case '[':
            return Kind::Array;
        case '"':
            return Kind::Text;
        case 't':
        case 'f':
            return Kind::Boolean;
        case 'n':
            return Kind::Null;
        default:
            return Kind::Numeric;
    }
}

// The cursor passes entries behind the offset, such as arrays that were skipped, but stays on a
// match, so asking twice gives the same count. A result of 0 means no entry, not an empty array,
// and serves only as a hint for reserving.
std::size_t PullReader::array_size() {
    skip_space();
    while (next_array_size_ < array_sizes_.size() && array_sizes_[next_array_size_].at < pos_) ++next_array_size_;
    if (next_array_size_ < array_sizes_.size() && array_sizes_[next_array_size_].at == pos_)
        return array_sizes_[next_array_size_].elements;
    return 0;
}

// Sets pending_escape_ on both paths; callers must look at it before locating another string.
std::string_view PullReader::string_start() {
    skip_space();
    // The check pass measured the long ones (a sealed payload of megabytes): no second search.
    while (next_long_string_ < long_strings_.size() && long_strings_[next_long_string_].at < pos_) ++next_long_string_;
    if (next_long_string_ < long_strings_.size() && long_strings_[next_long_string_].at == pos_) {
        const LongString& known = long_strings_[next_long_string_];
        pending_escape_ = known.escaped;
        const std::size_t begin = pos_ + 1;
        pos_ = known.end + 1;
        return text_.substr(begin, known.end - begin);
    }
    const char* const base = text_.data();
    const char* const end = base + text_.size();
    const char* p = base + pos_ + 1;
    bool escaped = false;
    for (;;) {
        const char* stop = find_quote_or_backslash(p, end);
        if (*stop == '"') {
            pending_escape_ = escaped;
            const std::size_t begin = pos_ + 1;
            pos_ = static_cast<std::size_t>(stop - base) + 1;
            return text_.substr(begin, pos_ - 1 - begin);
        }
        escaped = true;
        // Steps over the backslash and the character after it, so an escaped quote does not end
        // the string. In "a\"b" at offset 0 the search stops at 2, resumes at 4 and ends at 5,
        // giving the four raw bytes a\"b and offset 6.
        p = stop + 2;
    }
}

// Appends to what `out` already holds; a caller that wants to replace the content clears it first,
// as read_member_value does.
template <class Out>
void PullReader::string_into(Out& out) {
    const std::string_view raw = string_start();
    // The decoded text is never longer than the raw one, so one block holds it.
    out.reserve(out.size() + raw.size());
    if (!pending_escape_) {
        out.append(raw.data(), raw.size());
        return;
    }
    decode_checked(raw, [&out](const char* p, std::size_t n) { out.append(p, n); });
}

void PullReader::string(std::string& out) { string_into(out); }
void PullReader::string(String& out) { string_into(out); }
void PullReader::string(SecretString& out) { string_into(out); }

std::optional<std::string_view> PullReader::string_in_place() {
    const std::size_t at = pos_;
    const std::string_view raw = string_start();
    if (!pending_escape_) return raw;
    // Going back is enough for a second read: the long string cursor still stands on this string's
    // entry, since it passes only entries before the offset.
    pos_ = at;
    pending_escape_ = false;
    return std::nullopt;
}

std::string_view PullReader::number_text() {
    skip_space();
    const std::size_t begin = pos_;
    // Takes the run of characters a number can contain without testing their order, which the
    // check pass has settled. The bound matters when the number is the last thing in the text.
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (!(is_digit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'))
            break;
        ++pos_;
    }
    return text_.substr(begin, pos_ - begin);
}

void PullReader::skip() {
    switch (peek()) {
        case Kind::Text:
            string_start();
            return;
        case Kind::Numeric:
            number_text();
            return;
        case Kind::Boolean:
            pos_ += text_[pos_] == 't' ? 4 : 5;
            return;
        case Kind::Null:
            pos_ += 4;
            return;
        case Kind::Array:
        case Kind::Object:
            break;
    }
    // Counts brackets without matching their kinds. The first turn takes the opening bracket, so
    // for [1,{"a":"]"}] the depth goes 1, 2, 1, 0 and the loop ends just past the last bracket.
    std::size_t depth = 0;
    for (;;) {
        const char c = text_[pos_];
        // Strings are passed whole, so that brackets inside them are not counted.
        if (c == '"') {
            string_start();
            continue;
        }
        ++pos_;
        if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (--depth == 0) return;
        }
    }
}

// Requires that peek() said Boolean: anything not starting with t is taken as a five-character
// false.
bool PullReader::boolean() {
    skip_space();
    const bool b = text_[pos_] == 't';
    pos_ += b ? 4 : 5;
    return b;
}

void PullReader::null() {
    skip_space();
    pos_ += 4;
}

Number PullReader::number() { return classify_number(number_text()); }

void PullReader::begin_array() {
    skip_space();
    ++pos_;
}

void PullReader::begin_object() {
    skip_space();
    ++pos_;
}

// The caller must consume or skip the element before calling again. A comma is absent before the
// first element and present before later ones, so one test covers both.
bool PullReader::next_element() {
    skip_space();
    const char c = text_[pos_];
    if (c == ']') {
        ++pos_;
        return false;
    }
    if (c == ',') ++pos_;
    return true;
}

std::optional<std::string_view> PullReader::next_key() {
    skip_space();
    const char c = text_[pos_];
    if (c == '}') {
        ++pos_;
        return std::nullopt;
    }
    if (c == ',') ++pos_;
    std::string_view key = string_start();
    // A key with escapes is decoded so that it compares equal to its plain spelling. The view then
    // points into scratch_, which the next such key overwrites.
    if (pending_escape_) {
        scratch_.clear();
        decode_checked(key, [this](const char* p, std::size_t n) { scratch_.append(p, n); });
        key = std::string_view(scratch_.data(), scratch_.size());
    }
    skip_space();
    ++pos_;  // ':'
    return key;
}

std::string PullReader::describe_next() {
    switch (peek()) {
        case Kind::Null:
            return "null";
        case Kind::Boolean:
            return text_[pos_] == 't' ? "boolean `true`" : "boolean `false`";
        case Kind::Numeric: {
            // Classifying a number consumes it, so the offset is put back; the other kinds need
            // only the peek.
            const std::size_t at = pos_;
            const Number n = number();
            pos_ = at;
            return describe_number(n);
        }
        case Kind::Text:
            return "string";  // never the content: it may be a secret
        case Kind::Array:
            return "array";
        case Kind::Object:
            break;
    }
    return "map";
}

Error pull_invalid_type(PullReader& r, std::string_view expected, std::string_view field) {
    // The description must come before the skip, which moves on to the following value.
    Error e = type_error(r.describe_next(), expected, field);
    r.skip();
    return e;
}

Error invalid_number_value(const Number& n, std::string_view expected, std::string_view field) {
    return value_error(n, expected, field);
}

Error invalid_number_type(const Number& n, std::string_view expected, std::string_view field) {
    return type_error(describe_number(n), expected, field);
}

Result<std::string, Error> read_string(PullReader& r, std::string_view field) {
    if (r.peek() != PullReader::Kind::Text) return fail(pull_invalid_type(r, "a string", field));
    std::string s;
    r.string(s);
    return s;
}

Result<SecretString, Error> read_secret_string(PullReader& r, std::string_view field) {
    if (r.peek() != PullReader::Kind::Text) return fail(pull_invalid_type(r, "a string", field));
    SecretString s;
    r.string(s);
    return s;
}

Result<bool, Error> read_bool(PullReader& r, std::string_view field) {
    if (r.peek() != PullReader::Kind::Boolean) return fail(pull_invalid_type(r, "a boolean", field));
    return r.boolean();
}

Result<std::uint32_t, Error> read_u32(PullReader& r, std::string_view field) {
    return read_unsigned<std::uint32_t>(r, field, "u32");
}

Result<std::uint64_t, Error> read_u64(PullReader& r, std::string_view field) {
    return read_unsigned<std::uint64_t>(r, field, "u64");
}

}  // namespace tarnwick::json
