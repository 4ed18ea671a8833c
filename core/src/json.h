// The one JSON layer of Tarnwick: a strict reader, a field-driven record reader and a compact
// writer, all working in buffers that are wiped when released. It knows no record of its own:
// each module that owns a record describes its keys here. Exceptions of the underlying library
// never leave this module.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "result.h"
#include "secret.h"

namespace tarnwick::json {

// Allocator that wipes every block before it is freed, so strings and containers inside JSON
// values leave no copies of secrets behind.
template <class T>
struct WipingAlloc {
    using value_type = T;
    WipingAlloc() noexcept = default;
    template <class U>
    WipingAlloc(const WipingAlloc<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAlloc<U>&) const noexcept {
        return true;
    }
};

using String = std::basic_string<char, std::char_traits<char>, WipingAlloc<char>>;

// Object members are kept in ascending byte order of their keys, so text written from a Value
// lists its keys sorted.
using Value =
    nlohmann::basic_json<std::map, std::vector, String, bool, std::int64_t, std::uint64_t, double, WipingAlloc>;

struct Error {
    // Describes the fault, with its position where the parser knows it: "duplicate field `salt` at
    // line 1 column 25", "missing field `payload_b64`", "trailing characters at line 2 column 1".
    // Never quotes the content of a string from the input.
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

// "missing field `payload_b64`"
Error missing_field(std::string_view key);

// Arrays and objects nested deeper than this are refused; the outermost one is level 1.
inline constexpr std::size_t kMaxDepth = 127;

// Parses exactly one JSON value. Leading and trailing JSON white space is allowed, anything else
// after the value is "trailing characters"; a key that occurs twice in one object and nesting past
// kMaxDepth are errors; a leading byte order mark is refused.
Result<Value, Error> parse(std::span<const unsigned char> bytes);
Result<Value, Error> parse(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Pull reading: records read straight from the text, with no Value in between.

// A number as the reader classifies it: unsigned when it has no sign, fraction or exponent and
// fits in 64 bits, signed when it has a minus sign and fits, floating point otherwise.
struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
};

// Walks one text that open() has checked with exactly the rules of parse() (same faults, same
// texts), so reading it can no longer fail on syntax. Each call consumes what it names; the caller
// keeps to the shape the text has (peek() first). Decoded strings go straight into the caller's
// buffer; keys that need decoding go through a wiped scratch buffer. `text` must outlive it.
class PullReader {
  public:
    enum class Kind : std::uint8_t { Null, Boolean, Numeric, Text, Array, Object };

    static Result<PullReader, Error> open(std::string_view text);

    // The kind of the next value.
    Kind peek();
    // The next value, whatever it is, passed over.
    void skip();
    bool boolean();
    void null();
    Number number();
    // The next string, decoded and appended to `out`; text without escapes is copied in one go.
    void string(std::string& out);
    void string(String& out);
    void string(SecretString& out);
    // The next string as it stands in the text, consumed, when it holds no escape; otherwise none
    // and nothing consumed. Lets a large member be used in place rather than copied.
    std::optional<std::string_view> string_in_place();
    void begin_array();
    void begin_object();
    // Whether the open array has another element; at its end the "]" is consumed.
    bool next_element();
    // The next key of the open object (":" consumed), or none at its end ("}" consumed). The view
    // lasts until the next call on the reader.
    std::optional<std::string_view> next_key();
    // The next value as a Value, e.g. for records that are read from a Value.
    Value value();
    // "string", "integer `-1`", "map", ... for the next value, without consuming it.
    std::string describe_next();

  private:
    explicit PullReader(std::string_view text) : text_(text) {}
    void skip_space();
    // The raw bytes between the quotes of the next string, with pos_ past the closing quote.
    std::string_view string_start();
    template <class Out>
    void string_into(Out& out);
    std::string_view number_text();

    std::string_view text_;
    std::size_t pos_ = 0;
    bool pending_escape_ = false;  // the string just located holds escapes
    String scratch_;
};

// Pull forms of the scalar readers: each consumes one value, on failure too, with the texts of
// the Value readers below.
Result<std::string, Error> read_string(PullReader& r, std::string_view field);
Result<SecretString, Error> read_secret_string(PullReader& r, std::string_view field);
Result<bool, Error> read_bool(PullReader& r, std::string_view field);
Result<std::uint32_t, Error> read_u32(PullReader& r, std::string_view field);
Result<std::uint64_t, Error> read_u64(PullReader& r, std::string_view field);

// Error texts for the value the reader is at; the value is consumed.
Error pull_invalid_type(PullReader& r, std::string_view expected, std::string_view field = {});

// One record in object or array form, as Record reads it from a Value: `read_member(i, r)`
// returns Result<void, Error> and consumes member i's value whatever happens. Members whose bit
// is clear in `required` may be missing or null (then read_member is not called). Faults are
// reported as Record would: wrong shape first, then members in declaration order.
template <class F>
Result<void, Error> read_record(PullReader& r, std::string_view record_name, std::span<const std::string_view> keys,
                                std::uint32_t required, F read_member) {
    constexpr std::size_t kMaxKeys = 32;
    if (keys.size() > kMaxKeys) std::abort();
    std::uint32_t present = 0;
    std::size_t first_failed = kMaxKeys;
    std::optional<Error> failure;
    auto member = [&](std::size_t i) {
        if ((required >> i & 1U) == 0 && r.peek() == PullReader::Kind::Null) {
            r.skip();
            return;
        }
        present |= 1U << i;
        // A member after one that failed cannot change the outcome.
        if (i > first_failed) {
            r.skip();
            return;
        }
        auto ok = read_member(i, r);
        if (!ok.has_value()) {
            first_failed = i;
            failure = std::move(ok.error());
        }
    };
    const PullReader::Kind kind = r.peek();
    if (kind == PullReader::Kind::Object) {
        r.begin_object();
        while (auto k = r.next_key()) {
            std::size_t i = 0;
            while (i < keys.size() && keys[i] != *k) ++i;
            if (i == keys.size()) {
                r.skip();
                continue;
            }
            member(i);
        }
    } else if (kind == PullReader::Kind::Array) {
        r.begin_array();
        std::size_t count = 0;
        while (r.next_element()) {
            if (count < keys.size())
                member(count);
            else
                r.skip();
            ++count;
        }
        if (count > keys.size()) {
            return fail(Error{"invalid length " + std::to_string(count) + ", expected struct " +
                              std::string(record_name) + " with " + std::to_string(keys.size()) + " elements"});
        }
    } else {
        return fail(pull_invalid_type(r, "struct " + std::string(record_name)));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i == first_failed) return fail(std::move(*failure));
        if ((required >> i & 1U) != 0 && (present >> i & 1U) == 0) return fail(missing_field(keys[i]));
    }
    return {};
}

// A JSON array whose every element is read by `read_element(r)`, which returns Result<void, Error>
// and consumes the element whatever happens; the first failure is reported.
template <class F>
Result<void, Error> read_array(PullReader& r, std::string_view field, F read_element) {
    if (r.peek() != PullReader::Kind::Array) return fail(pull_invalid_type(r, "an array", field));
    r.begin_array();
    std::optional<Error> failure;
    while (r.next_element()) {
        if (failure) {
            r.skip();
            continue;
        }
        auto ok = read_element(r);
        if (!ok.has_value()) failure = std::move(ok.error());
    }
    if (failure) return fail(std::move(*failure));
    return {};
}

// ---------------------------------------------------------------------------------------------
// Reading records.
//
// A reader turns one member value into a field value: a callable
//     Result<T, Error>(const Value& v, std::string_view field)
// where `field` is the JSON key, used only in error texts. The readers below cover the scalar
// types; nested(), array_of() and map_of() build readers for records and containers.

Result<std::string, Error> as_string(const Value& v, std::string_view field);
Result<SecretString, Error> as_secret_string(const Value& v, std::string_view field);
Result<bool, Error> as_bool(const Value& v, std::string_view field);
Result<std::uint32_t, Error> as_u32(const Value& v, std::string_view field);
Result<std::uint64_t, Error> as_u64(const Value& v, std::string_view field);
Result<std::int64_t, Error> as_i64(const Value& v, std::string_view field);

// Error texts shared by every reader, so that all records report faults alike.
// "invalid type: string, expected u32 for field `m_cost`"
Error invalid_type(const Value& v, std::string_view expected, std::string_view field = {});
// "invalid value: integer `-1`, expected u32 for field `format_version`"
Error invalid_value(const Value& v, std::string_view expected, std::string_view field = {});
template <class R>
using ReadType = typename std::invoke_result_t<R, const Value&, std::string_view>::value_type;

// A record reader `Result<T, Error>(const Value&)` (such as KdfParams::deserialize) as a member reader.
template <class F>
auto nested(F read_record) {
    return [read_record](const Value& v, std::string_view) { return read_record(v); };
}

// A JSON array whose every element is read by `read_element`.
template <class R>
auto array_of(R read_element) {
    return [read_element](const Value& v, std::string_view field) -> Result<std::vector<ReadType<R>>, Error> {
        if (!v.is_array()) return fail(invalid_type(v, "an array", field));
        std::vector<ReadType<R>> out;
        out.reserve(v.size());
        for (const Value& element : v.get_ref<const Value::array_t&>()) {
            auto item = read_element(element, field);
            if (!item.has_value()) return fail(std::move(item.error()));
            out.push_back(std::move(item).value());
        }
        return out;
    };
}

// A JSON object read as a map from its keys to values read by `read_element`.
template <class R>
auto map_of(R read_element) {
    return [read_element](const Value& v, std::string_view field) -> Result<std::map<std::string, ReadType<R>>, Error> {
        if (!v.is_object()) return fail(invalid_type(v, "a map", field));
        std::map<std::string, ReadType<R>> out;
        for (const auto& [key, element] : v.get_ref<const Value::object_t&>()) {
            auto item = read_element(element, field);
            if (!item.has_value()) return fail(std::move(item.error()));
            out.emplace(std::string(key.data(), key.size()), std::move(item).value());
        }
        return out;
    };
}

// The members of one record, located by the record's JSON keys in declaration order. Accepts an
// object (keys matched exactly, unknown keys ignored) or an array holding the members' values in
// declaration order. `keys` must outlive the Record: pass a static array.
class Record {
  public:
    static Result<Record, Error> open(const Value& v, std::string_view record_name,
                                      std::span<const std::string_view> keys);

    // A member that must be present; a null value is handed to the reader, which refuses it.
    template <class R>
    Result<ReadType<R>, Error> required(std::string_view key, R read) const {
        const Value* v = member(key);
        if (v == nullptr) return fail(missing_field(key));
        return read(*v, key);
    }

    // A member that may be missing; null counts as missing.
    template <class R>
    Result<std::optional<ReadType<R>>, Error> optional(std::string_view key, R read) const {
        const Value* v = member(key);
        if (v == nullptr || v->is_null()) return std::optional<ReadType<R>>{};
        auto item = read(*v, key);
        if (!item.has_value()) return fail(std::move(item.error()));
        return std::optional<ReadType<R>>{std::move(item).value()};
    }

  private:
    Record(std::span<const std::string_view> keys, std::vector<const Value*> slots)
        : keys_(keys), slots_(std::move(slots)) {}
    // The member's value (possibly null), or nullptr when the record does not have it.
    const Value* member(std::string_view key) const;

    std::span<const std::string_view> keys_;
    std::vector<const Value*> slots_;  // one per key
};

// ---------------------------------------------------------------------------------------------
// Writing.

// Compact writer into a wiped buffer that starts at 128 bytes. Members come out in the order the
// caller emits them; the caller is responsible for well-formed nesting. Writing fails when a string
// is not valid UTF-8 (the text could not be read back) or a value has no JSON form; the first
// failure is kept and finish() reports it.
class Writer {
  public:
    Writer();
    // For texts whose size the caller can estimate, so the buffer is not regrown (and the old
    // block wiped) over and over while a large record is written.
    explicit Writer(std::size_t initial_capacity);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);
    void string(std::string_view s);
    void boolean(bool b);
    void null();
    template <std::integral I>
    requires(!std::same_as<I, bool>) void number(I n) {
        if constexpr (std::is_signed_v<I>)
            write_signed(static_cast<std::int64_t>(n));
        else
            write_unsigned(static_cast<std::uint64_t>(n));
    }
    // Any value, objects with their keys in the Value's (sorted) order.
    void value(const Value& v);

    bool ok() const noexcept { return !failure_.has_value(); }
    // The text, or the first failure; on failure the partial text is wiped and released.
    Result<SecretBytes, Error> finish() &&;

  private:
    void separate();
    void write_signed(std::int64_t n);
    void write_unsigned(std::uint64_t n);
    void write_double(double d);
    void write_escaped(std::string_view s);
    void set_failure(std::string message);

    SecretBytes out_;
    bool need_comma_ = false;
    std::optional<Error> failure_;
};

// A Value as compact text with sorted keys, escaped exactly as Writer escapes.
Result<SecretBytes, Error> dump(const Value& v);

}  // namespace tarnwick::json
