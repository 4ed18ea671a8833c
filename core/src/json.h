// The one JSON layer of Tarnwick: a strict reader, a field-driven record reader and a compact
// writer, all working in buffers that are wiped when released. It knows no record of its own:
// each module that owns a record describes its keys here. Exceptions of the underlying library
// never leave this module.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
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

// Arrays and objects nested deeper than this are refused; the outermost one is level 1.
inline constexpr std::size_t kMaxDepth = 127;

// Parses exactly one JSON value. Leading and trailing JSON white space is allowed, anything else
// after the value is "trailing characters"; a key that occurs twice in one object and nesting past
// kMaxDepth are errors; a leading byte order mark is refused.
Result<Value, Error> parse(std::span<const unsigned char> bytes);
Result<Value, Error> parse(std::string_view text);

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
// "missing field `payload_b64`"
Error missing_field(std::string_view key);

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

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 for ASCII), or 0 when the bytes
// there are not one: overlong forms, surrogates and code points past U+10FFFF count as malformed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// A Value as compact text with sorted keys, escaped exactly as Writer escapes.
Result<SecretBytes, Error> dump(const Value& v);

}  // namespace tarnwick::json
