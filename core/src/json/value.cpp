/*
 * Turns JSON text into a tree of Values and back, and reads single scalars out of such a tree.
 * Parsing opens a PullReader on the text, then read_value consumes it recursively, one value per
 * call. write_value walks a tree the same way and drives a Writer, whose finish() hands dump
 * either the text or the first failure. The as_ readers test the stored type before extracting,
 * and report a wrong type through invalid_type and an unrepresentable number through
 * invalid_value.
 */
#include "json/value.h"

#include <limits>
#include <new>

#include "byte_text.h"
#include "json/check.h"

namespace tarnwick::json {

// The check pass's helpers this file uses.
namespace {
using detail::describe_number;
using detail::field_suffix;
}  // namespace

namespace {

// Booleans and numbers appear in error texts with their value; strings, arrays, maps and binary
// data only by their kind.
std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_integer:
            // Number is filled in the order kind, u, i, d; just the field selected by the kind
            // carries the value, the others stay zero.
            return describe_number(Number{Number::Kind::Signed, 0, v.get<std::int64_t>(), 0});
        case Value::value_t::number_unsigned:
            return describe_number(Number{Number::Kind::Unsigned, v.get<std::uint64_t>(), 0, 0});
        case Value::value_t::number_float:
            return describe_number(Number{Number::Kind::Float, 0, 0, v.get<double>()});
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

// Integers of the input come as unsigned when they are not negative, as signed when they are.
template <class U>
Result<U, Error> as_unsigned(const Value& v, std::string_view field, std::string_view name) {
    if (v.is_number_unsigned()) {
        std::uint64_t n = v.get<std::uint64_t>();
        // Compared at 64 bits before narrowing, so nothing wraps: for u32, 4294967295 passes and
        // 4294967296 is an invalid value. For u64 the test cannot be true.
        if (n > std::numeric_limits<U>::max()) return fail(invalid_value(v, name, field));
        return static_cast<U>(n);
    }
    // A value stored as signed is refused whatever its number. It is still an integer, so the
    // error speaks of an invalid value, not an invalid type.
    if (v.is_number_integer()) {
        // is_number_integer() also holds for unsigned values, which were handled above.
        return fail(invalid_value(v, name, field));
    }
    // Floats end here too: 1.0 is a wrong type for an integer field and is not converted.
    return fail(invalid_type(v, name, field));
}

}  // namespace

// Consumes exactly one value, nested ones included, and leaves the reader just behind it. peek()
// only selects the branch; the call inside the branch does the reading. There is no Result to
// carry an error, so malformed text has to be refused when the reader is opened.
Value read_value(PullReader& r) {
    switch (r.peek()) {
        case PullReader::Kind::Null:
            r.null();
            return Value(nullptr);
        case PullReader::Kind::Boolean:
            return Value(r.boolean());
        case PullReader::Kind::Numeric: {
            const Number n = r.number();
            // The number's kind is kept in the Value, and the scalar readers depend on it: 5 is
            // stored as unsigned, -5 as signed, 5.0 as float.
            switch (n.kind) {
                case Number::Kind::Unsigned:
                    return Value(n.u);
                case Number::Kind::Signed:
                    return Value(n.i);
                case Number::Kind::Float:
                    break;
            }
            return Value(n.d);
        }
        case PullReader::Kind::Text: {
            String s;
            r.string(s);
            return Value(std::move(s));
        }
        case PullReader::Kind::Array: {
            // Created as an array up front, so empty brackets give an empty array and not null.
            // The reference below stays valid while elements are added, because v keeps the same
            // array throughout.
            Value v(Value::value_t::array);
            auto& elements = v.get_ref<Value::array_t&>();
            r.begin_array();
            // Nesting is bounded by the check pass, so the recursion is too.
            while (r.next_element()) elements.push_back(read_value(r));
            return v;
        }
        case PullReader::Kind::Object:
            break;
    }
    Value v(Value::value_t::object);
    auto& members = v.get_ref<Value::object_t&>();
    r.begin_object();
    while (auto k = r.next_key()) {
        // The key gets its own copy before read_value moves the reader on to the member's value.
        String key(k->data(), k->size());
        // emplace would keep the first of two equal keys and drop the later one, so it is the
        // refusal of repeated keys during parsing that prevents silent loss.
        members.emplace(std::move(key), read_value(r));
    }
    return v;
}

// ---------------------------------------------------------------------------------------------
// Whole values.

Result<Value, Error> parse(std::span<const unsigned char> bytes) { return parse(byte_text::as_text(bytes)); }

Result<Value, Error> parse(std::string_view text) {
    auto reader = TRY(PullReader::open(text));
    // Covers only the building of the tree. When memory runs out, the part built so far is
    // destroyed on the way out and the caller gets an ordinary Error.
    try {
        return read_value(reader);
    } catch (const std::bad_alloc&) {
        return fail(Error{"out of memory while parsing JSON"});
    }
}

// ---------------------------------------------------------------------------------------------
// Reading records.

Error invalid_type(const Value& v, std::string_view expected, std::string_view field) {
    return Error{"invalid type: " + describe(v) + ", expected " + std::string(expected) + field_suffix(field)};
}

// For a value of an acceptable type whose number does not fit, such as 4294967296 for a u32.
Error invalid_value(const Value& v, std::string_view expected, std::string_view field) {
    return Error{"invalid value: " + describe(v) + ", expected " + std::string(expected) + field_suffix(field)};
}

Result<std::string, Error> as_string(const Value& v, std::string_view field) {
    if (!v.is_string()) return fail(invalid_type(v, "a string", field));
    const String& s = v.get_ref<const String&>();
    // The result is a plain std::string, so text that must be wiped goes through as_secret_string
    // instead.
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
        // The limit is cast to unsigned so that both sides compare as 64-bit unsigned:
        // 9223372036854775807 passes, 9223372036854775808 is refused.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(invalid_value(v, "i64", field));
        return static_cast<std::int64_t>(n);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return fail(invalid_type(v, "i64", field));
}

void write_value(Writer& w, const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            w.null();
            return;
        case Value::value_t::boolean:
            w.boolean(v.get<bool>());
            return;
        case Value::value_t::number_integer:
            w.number(v.get<std::int64_t>());
            return;
        case Value::value_t::number_unsigned:
            w.number(v.get<std::uint64_t>());
            return;
        case Value::value_t::number_float:
            w.floating(v.get<double>());
            return;
        case Value::value_t::string: {
            const String& s = v.get_ref<const String&>();
            w.string(std::string_view(s.data(), s.size()));
            return;
        }
        case Value::value_t::array:
            w.begin_array();
            // The recursion goes as deep as the tree. Commas between elements are left to the
            // Writer.
            for (const Value& element : v.get_ref<const Value::array_t&>()) write_value(w, element);
            w.end_array();
            return;
        case Value::value_t::object:
            w.begin_object();
            for (const auto& [k, member] : v.get_ref<const Value::object_t&>()) {
                w.key(std::string_view(k.data(), k.size()));
                write_value(w, member);
            }
            w.end_object();
            return;
        case Value::value_t::binary:
        case Value::value_t::discarded:
            break;
    }
    // The null fills the place of the value, so the walk can go on with its siblings; the recorded
    // failure makes finish() refuse the whole text.
    w.set_failure("value has no JSON form");
    w.null();
}

Result<SecretBytes, Error> dump(const Value& v) {
    Writer w;
    write_value(w, v);
    return std::move(w).finish();
}

}  // namespace tarnwick::json
