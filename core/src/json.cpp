#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <limits>
#include <new>

namespace tarnwick::json {

namespace {

// What the wiping allocator does not reach:
// - The library's lexer keeps the raw bytes of the token it is reading in a std::vector<char>
//   (token_string) with the default allocator; it is reused for every token and freed unwiped when
//   the parser goes away, so the longest string token read may stay in freed heap.
// - The lexer's decoding buffer is a String, but the String object itself sits inside the parser
//   on the library's stack frame: a token of up to 15 bytes lives in its inline storage, which no
//   allocator sees.
// - On a syntax error the library composes an exception text that quotes the last token; we drop
//   the quote from our own message, but the library's copy is freed unwiped.
// Everything else (decoded strings, keys, the containers of the value) lives in WipingAlloc memory.

// Forward iterator over the input that counts how many bytes the lexer has taken, so the SAX
// handler can tell where it stands (the library reports positions only with syntax errors).
class CountingIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* p, std::size_t* taken) : p_(p), taken_(taken) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        if (taken_) ++*taken_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }

  private:
    const char* p_;
    std::size_t* taken_;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// " at line L column C" for the byte at offset - 1, i.e. after `offset` bytes have been read.
std::string position_text(std::string_view text, std::size_t offset) {
    std::size_t scan = offset < text.size() ? offset : text.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < scan; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

// Offset just past the number that starts at `i`; the parser has already validated it.
std::size_t number_end(std::string_view text, std::size_t i) {
    auto digits = [&] {
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    };
    if (i < text.size() && text[i] == '-') ++i;
    // A leading zero stands alone: in "01" the number is 0 and "1" follows it.
    if (i < text.size() && text[i] == '0')
        ++i;
    else
        digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        digits();
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        digits();
    }
    return i;
}

// The library's text without its "[json.exception...] parse error at line..: " prefix and without
// the quote of the last token read, which may be part of a secret.
std::string library_fault(const std::string& what, const std::string& last_token) {
    std::string fault = what;
    if (auto close = fault.find("] "); fault.starts_with("[json.exception.") && close != std::string::npos)
        fault.erase(0, close + 2);
    if (fault.starts_with("parse error")) {
        if (auto colon = fault.find(": "); colon != std::string::npos) fault.erase(0, colon + 2);
    }
    const std::string quote = "; last read: '" + last_token + "'";
    if (auto at = fault.find(quote); at != std::string::npos) fault.erase(at, quote.size());
    return fault;
}

// Builds the Value from SAX events while enforcing the rules the library leaves to the caller:
// no key twice in one object and no nesting past kMaxDepth.
class StrictBuilder {
  public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    StrictBuilder(std::string_view text, const std::size_t& taken) : text_(text), taken_(taken) {}

    bool null() { return put(Value(nullptr)); }
    bool boolean(bool b) { return put(Value(b)); }
    bool number_integer(number_integer_t n) { return put(Value(n)); }
    bool number_unsigned(number_unsigned_t n) { return put(Value(n)); }
    // A template because the library passes its own token string type here.
    template <class S>
    bool number_float(number_float_t d, const S&) {
        return put(Value(d));
    }
    bool string(string_t& s) { return put(Value(std::move(s))); }
    bool binary(binary_t&) { return fail_with("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Value(Value::value_t::object)); }
    bool start_array(std::size_t) { return open(Value(Value::value_t::array)); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        auto& members = open_.back()->get_ref<Value::object_t&>();
        auto [slot, inserted] = members.try_emplace(std::move(k));
        if (!inserted) {
            // try_emplace leaves the key untouched when it is already present.
            return fail_with("duplicate field `" + std::string(k.data(), k.size()) + "`" +
                             position_text(text_, taken_));
        }
        slot_ = &slot->second;
        return true;
    }

    bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
        return fail_with(library_fault(ex.what(), last_token) + position_text(text_, position));
    }

    std::optional<Error>& failure() { return failure_; }
    Value& root() { return root_; }
    bool root_is_number() const { return root_.is_number(); }

  private:
    Value* put(Value&& v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value& parent = *open_.back();
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Value::array_t&>();
            elements.push_back(std::move(v));
            return &elements.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool open(Value&& container) {
        if (open_.size() >= kMaxDepth) return fail_with("recursion limit exceeded" + position_text(text_, taken_));
        // The container's address stays valid while it is open: nothing is added to its parent
        // until it is closed.
        open_.push_back(put(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }
    bool fail_with(std::string message) {
        if (!failure_) failure_ = Error{std::move(message)};
        return false;
    }

    std::string_view text_;
    const std::size_t& taken_;
    Value root_;
    std::vector<Value*> open_;
    Value* slot_ = nullptr;
    std::optional<Error> failure_;
};

std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Value::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Value::value_t::number_float: {
            char buf[32];
            auto res = std::to_chars(buf, buf + sizeof buf, v.get<double>());
            std::string number(buf, res.ptr);
            if (number.find_first_of(".eEn") == std::string::npos) number += ".0";
            return "floating point `" + number + "`";
        }
        case Value::value_t::string:
            return "string";  // never the content: it may be a secret
        case Value::value_t::array:
            return "array";
        case Value::value_t::object:
            return "map";
        case Value::value_t::binary:
            return "binary";
        case Value::value_t::discarded:
            break;
    }
    return "discarded value";
}

std::string field_suffix(std::string_view field) {
    return field.empty() ? std::string() : " for field `" + std::string(field) + "`";
}

// Integers of the input come as unsigned when they are not negative, as signed when they are.
template <class U>
Result<U, Error> as_unsigned(const Value& v, std::string_view field, std::string_view name) {
    if (v.is_number_unsigned()) {
        std::uint64_t n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<U>::max()) return fail(invalid_value(v, name, field));
        return static_cast<U>(n);
    }
    if (v.is_number_integer()) {
        // is_number_integer() also holds for unsigned values, which were handled above.
        return fail(invalid_value(v, name, field));
    }
    return fail(invalid_type(v, name, field));
}

}  // namespace

Result<Value, Error> parse(std::span<const unsigned char> bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<Value, Error> parse(std::string_view text) {
    // The library skips a UTF-8 byte order mark silently; the records are plain JSON and a mark in
    // front of one means it was not written by us.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail(Error{"syntax error while parsing value - unexpected byte order mark" + position_text(text, 1)});
    try {
        std::size_t taken = 0;
        StrictBuilder builder(text, taken);
        CountingIterator first(text.data(), &taken);
        CountingIterator last(text.data() + text.size(), nullptr);
        // Not strict: the library's own end-of-input check would phrase trailing data as a syntax
        // error; we check what follows the value ourselves.
        bool ok = Value::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, false, false);
        if (builder.failure()) return fail(std::move(*builder.failure()));
        if (!ok) return fail(Error{"syntax error while parsing value" + position_text(text, taken)});

        // The lexer reads one byte past a number to find its end; for any other value `taken`
        // stops right after it.
        std::size_t end = taken;
        if (builder.root_is_number()) {
            std::size_t start = 0;
            while (start < text.size() && is_json_space(text[start])) ++start;
            end = number_end(text, start);
        }
        while (end < text.size() && is_json_space(text[end])) ++end;
        if (end < text.size()) return fail(Error{"trailing characters" + position_text(text, end + 1)});
        return std::move(builder.root());
    } catch (const std::bad_alloc&) {
        return fail(Error{"out of memory while parsing JSON"});
    } catch (const std::exception& e) {
        return fail(Error{std::string("JSON parser failure: ") + e.what()});
    }
}

// ---------------------------------------------------------------------------------------------
// Reading records.

Error invalid_type(const Value& v, std::string_view expected, std::string_view field) {
    return Error{"invalid type: " + describe(v) + ", expected " + std::string(expected) + field_suffix(field)};
}

Error invalid_value(const Value& v, std::string_view expected, std::string_view field) {
    return Error{"invalid value: " + describe(v) + ", expected " + std::string(expected) + field_suffix(field)};
}

Error missing_field(std::string_view key) { return Error{"missing field `" + std::string(key) + "`"}; }

Result<std::string, Error> as_string(const Value& v, std::string_view field) {
    if (!v.is_string()) return fail(invalid_type(v, "a string", field));
    const String& s = v.get_ref<const String&>();
    return std::string(s.data(), s.size());
}

Result<SecretString, Error> as_secret_string(const Value& v, std::string_view field) {
    if (!v.is_string()) return fail(invalid_type(v, "a string", field));
    const String& s = v.get_ref<const String&>();
    return SecretString(s.data(), s.size());
}

Result<bool, Error> as_bool(const Value& v, std::string_view field) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean", field));
    return v.get<bool>();
}

Result<std::uint32_t, Error> as_u32(const Value& v, std::string_view field) {
    return as_unsigned<std::uint32_t>(v, field, "u32");
}

Result<std::uint64_t, Error> as_u64(const Value& v, std::string_view field) {
    return as_unsigned<std::uint64_t>(v, field, "u64");
}

Result<std::int64_t, Error> as_i64(const Value& v, std::string_view field) {
    if (v.is_number_unsigned()) {
        std::uint64_t n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(invalid_value(v, "i64", field));
        return static_cast<std::int64_t>(n);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return fail(invalid_type(v, "i64", field));
}

Result<Record, Error> Record::open(const Value& v, std::string_view record_name,
                                   std::span<const std::string_view> keys) {
    std::vector<const Value*> slots(keys.size(), nullptr);
    if (v.is_object()) {
        const auto& members = v.get_ref<const Value::object_t&>();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto it = members.find(keys[i]);
            if (it != members.end()) slots[i] = &it->second;
        }
        return Record(keys, std::move(slots));
    }
    if (v.is_array()) {
        const auto& elements = v.get_ref<const Value::array_t&>();
        if (elements.size() > keys.size()) {
            return fail(Error{"invalid length " + std::to_string(elements.size()) + ", expected struct " +
                              std::string(record_name) + " with " + std::to_string(keys.size()) + " elements"});
        }
        for (std::size_t i = 0; i < elements.size(); ++i) slots[i] = &elements[i];
        return Record(keys, std::move(slots));
    }
    return fail(invalid_type(v, "struct " + std::string(record_name)));
}

const Value* Record::member(std::string_view key) const {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) return slots_[i];
    }
    // Asking for a key the record does not declare is a bug in the record's reader.
    std::abort();
}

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

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
    unsigned char b = byte(i);
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        unsigned char b1 = byte(i + 1);
        if (b == 0xE0 && b1 < 0xA0) return 0;  // overlong
        if (b == 0xED && b1 > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        unsigned char b1 = byte(i + 1);
        if (b == 0xF0 && b1 < 0x90) return 0;  // overlong
        if (b == 0xF4 && b1 > 0x8F) return 0;  // past U+10FFFF
        return 4;
    }
    return 0;
}

Writer::Writer() : out_(kInitialOutput) {}
Writer::Writer(std::size_t initial_capacity) : out_(initial_capacity) {}

void Writer::separate() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = false;
}

void Writer::begin_object() {
    separate();
    out_.push_back('{');
}

void Writer::end_object() {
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

void Writer::write_double(double d) {
    if (!std::isfinite(d)) {
        // JSON has no spelling for these; none of our records holds a float.
        null();
        return;
    }
    separate();
    char buf[32];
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
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        const char* shortcut = short_escape(c);
        if (shortcut != nullptr || c < 0x20) {
            flush(i);
            if (shortcut != nullptr) {
                out_.append(shortcut);
            } else {
                const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
                out_.append(std::string_view(u, sizeof u));
            }
            run = ++i;
            continue;
        }
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = utf8_sequence_length(s, i);
        if (len == 0) {
            set_failure("invalid UTF-8 in a string");
            len = 1;
        }
        i += len;
    }
    flush(s.size());
    out_.push_back('"');
}

void Writer::value(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            null();
            return;
        case Value::value_t::boolean:
            boolean(v.get<bool>());
            return;
        case Value::value_t::number_integer:
            write_signed(v.get<std::int64_t>());
            return;
        case Value::value_t::number_unsigned:
            write_unsigned(v.get<std::uint64_t>());
            return;
        case Value::value_t::number_float:
            write_double(v.get<double>());
            return;
        case Value::value_t::string: {
            const String& s = v.get_ref<const String&>();
            string(std::string_view(s.data(), s.size()));
            return;
        }
        case Value::value_t::array:
            begin_array();
            for (const Value& element : v.get_ref<const Value::array_t&>()) value(element);
            end_array();
            return;
        case Value::value_t::object:
            begin_object();
            for (const auto& [k, member] : v.get_ref<const Value::object_t&>()) {
                key(std::string_view(k.data(), k.size()));
                value(member);
            }
            end_object();
            return;
        case Value::value_t::binary:
        case Value::value_t::discarded:
            break;
    }
    set_failure("value has no JSON form");
    null();
}

void Writer::set_failure(std::string message) {
    if (!failure_) failure_ = Error{std::move(message)};
}

Result<SecretBytes, Error> Writer::finish() && {
    if (failure_) {
        out_ = SecretBytes();  // wipes and releases the partial text
        return fail(std::move(*failure_));
    }
    return std::move(out_);
}

Result<SecretBytes, Error> dump(const Value& v) {
    Writer w;
    w.value(v);
    return std::move(w).finish();
}

}  // namespace tarnwick::json
