// Strict JSON reading straight from the text into records, with no parsed tree in between: the
// pull reader over a text the check pass has accepted, the scalar readers and the record and array
// readers with the error texts every record shares. Decoded text lands only in wiped buffers. It
// never includes the tree library, so a record's header stays light.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

using String = std::basic_string<char, std::char_traits<char>, WipingAlloc<char>>;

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

// A number as the reader classifies it: unsigned when it has no sign, fraction or exponent and
// fits in 64 bits, signed when it has a minus sign and fits, floating point otherwise.
struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
};

namespace detail {
// An array the check pass counted: the offset of its "[" and its number of elements.
struct ArraySize {
    std::size_t at;
    std::size_t elements;
};
// A string the check pass found long: the offsets of its opening and closing quotes, and whether
// it holds escapes, so that the read pass need not look for its end again.
struct LongString {
    std::size_t at;
    std::size_t end;
    bool escaped;
};
}  // namespace detail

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
    // The number of elements of the array that comes next (peek() said Array), as the check pass
    // counted them, so that a reader can size its container once; 0 for a small array.
    std::size_t array_size();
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
    std::vector<detail::ArraySize> array_sizes_;    // by offset; the reader only moves forward
    std::size_t next_array_size_ = 0;               // the first whose array may still come
    std::vector<detail::LongString> long_strings_;  // by offset, as array_sizes_
    std::size_t next_long_string_ = 0;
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
// Error texts for a number already consumed: "invalid value: integer `-1`, expected ...", and the
// type error for one of the wrong kind ("invalid type: floating point `1.5`, expected ...").
Error invalid_number_value(const Number& n, std::string_view expected, std::string_view field = {});
Error invalid_number_type(const Number& n, std::string_view expected, std::string_view field = {});

// One record in object form (keys matched exactly, unknown keys passed over) or array form (the
// members' values in declaration order): `read_member(i, r)` returns Result<void, Error> and
// consumes member i's value whatever happens. Members whose bit is clear in `required` may be
// missing or null (then read_member is not called). Faults are reported wrong shape first, then
// members in declaration order, whatever their order in the text.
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

}  // namespace tarnwick::json
