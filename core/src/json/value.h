// Whole JSON values as a tree (nlohmann's, over wiping allocators), for the texts that are kept or
// edited as a whole (sync documents, settings, answers of the Drive API): parsing with the rules of
// the pull reader, the scalar readers of a Value and writing a Value. Exceptions of the library
// never leave this module.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/pull.h"
#include "json/value_fwd.h"
#include "json/writer.h"
#include "result.h"
#include "secret.h"

namespace tarnwick::json {

// Parses exactly one JSON value. Leading and trailing JSON white space is allowed, anything else
// after the value is "trailing characters"; a key that occurs twice in one object and nesting past
// kMaxDepth are errors; a leading byte order mark is refused.
Result<Value, Error> parse(std::span<const unsigned char> bytes);
Result<Value, Error> parse(std::string_view text);

// The next value of a pull reader as a Value, e.g. for members kept as they are.
Value read_value(PullReader& r);

// A string Value holding a copy of `s`.
inline Value string_value(std::string_view s) { return Value(String(s.data(), s.size())); }

// Reading scalar members of a Value kept as a whole (records are read by their key tables, see
// json/fields.h). `field` is the JSON key, used only in error texts.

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

// Any value, objects with their keys in the Value's (sorted) order.
void write_value(Writer& w, const Value& v);

// A Value as compact text with sorted keys, escaped exactly as Writer escapes.
Result<SecretBytes, Error> dump(const Value& v);

}  // namespace tarnwick::json
