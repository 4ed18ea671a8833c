// Whole JSON values as a tree (nlohmann's, over wiping allocators), for the texts that are kept or
// edited as a whole (sync documents, settings, answers of the Drive API): parsing with the rules of
// the pull reader, the Value-based record reader and writing a Value. Exceptions of the library
// never leave this module.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/pull.h"
#include "json/writer.h"
#include "result.h"
#include "secret.h"

namespace tarnwick::json {

// Object members are kept in ascending byte order of their keys, so text written from a Value
// lists its keys sorted.
using Value =
    nlohmann::basic_json<std::map, std::vector, String, bool, std::int64_t, std::uint64_t, double, WipingAlloc>;

// Parses exactly one JSON value. Leading and trailing JSON white space is allowed, anything else
// after the value is "trailing characters"; a key that occurs twice in one object and nesting past
// kMaxDepth are errors; a leading byte order mark is refused.
Result<Value, Error> parse(std::span<const unsigned char> bytes);
Result<Value, Error> parse(std::string_view text);

// The next value of a pull reader as a Value, e.g. for members kept as they are.
Value read_value(PullReader& r);

// Reading records from a Value.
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

// Any value, objects with their keys in the Value's (sorted) order.
void write_value(Writer& w, const Value& v);

// A Value as compact text with sorted keys, escaped exactly as Writer escapes.
Result<SecretBytes, Error> dump(const Value& v);

}  // namespace tarnwick::json
