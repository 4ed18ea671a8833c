// A record described once, as a table of its members: the JSON key, whether the member must be
// present, how its value is read from the pull reader and how it is written. The record's one
// reader and its writer both walk the table, so keys, order and the required set cannot drift
// apart. The value readers and writers for the common member types are here; a record module adds
// overloads of read_member_value and write_member_value for its own types.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/pull.h"
#include "json/writer.h"
#include "result.h"
#include "secret.h"

namespace tarnwick::json {

template <class T>
struct Field {
    std::string_view key;
    bool required;
    Result<void, Error> (*read)(PullReader& r, std::string_view key, T& out);
    // Null for a member that is read but never written.
    void (*write)(Writer& w, const T& in);
    // When set and true for a record, the member is left out of its text.
    bool (*omit)(const T& in) = nullptr;
};

// Strings are decoded straight into the member, never through a temporary: a vault has several
// per entry. The member is left alone when the value is not a string.
inline Result<void, Error> read_member_value(PullReader& r, std::string_view key, std::string& out) {
    if (r.peek() != PullReader::Kind::Text) return fail(pull_invalid_type(r, "a string", key));
    out.clear();
    r.string(out);
    return {};
}
inline Result<void, Error> read_member_value(PullReader& r, std::string_view key, SecretString& out) {
    if (r.peek() != PullReader::Kind::Text) return fail(pull_invalid_type(r, "a string", key));
    out.clear();
    r.string(out);
    return {};
}
inline Result<void, Error> read_member_value(PullReader& r, std::string_view key, std::uint32_t& out) {
    out = TRY(read_u32(r, key));
    return {};
}
inline Result<void, Error> read_member_value(PullReader& r, std::string_view key, std::uint64_t& out) {
    out = TRY(read_u64(r, key));
    return {};
}
inline Result<void, Error> read_member_value(PullReader& r, std::string_view key, bool& out) {
    out = TRY(read_bool(r, key));
    return {};
}

inline void write_member_value(Writer& w, const std::string& s) { w.string(s); }
inline void write_member_value(Writer& w, const SecretString& s) { w.string(s.view()); }
inline void write_member_value(Writer& w, std::uint32_t n) { w.number(n); }
inline void write_member_value(Writer& w, std::uint64_t n) { w.number(n); }
inline void write_member_value(Writer& w, bool b) { w.boolean(b); }

// A record with a table-driven reader and writer, as a member of another.
template <class R>
concept TableRecord = requires(PullReader& r, Writer& w, const R& c) {
    R::read_from(r);
    c.serialize(w);
};

// A record that can also be read into one of the caller's, freshly made (R::read_into), is read
// in place: a vault's entries are many, and each would otherwise be moved out of its Result and
// again into its vector.
template <TableRecord R>
Result<void, Error> read_member_value(PullReader& r, std::string_view, R& out) {
    if constexpr (requires { R::read_into(r, out); }) {
        return R::read_into(r, out);
    } else {
        out = TRY(R::read_from(r));
        return {};
    }
}
template <TableRecord R>
void write_member_value(Writer& w, const R& in) {
    in.serialize(w);
}

// What a vector may reserve up front for the elements the check pass counted, before any of them
// has been read: an array of many tiny invalid elements must not cost gigabytes before its first
// element fails. Larger arrays grow from there.
inline constexpr std::size_t kReserveBytesMax = std::size_t{16} << 20;

// A JSON array of one element type, its vector sized once from the count of the check pass (moving
// 100,000 records through the doublings of a growing vector costs more than reading them).
template <class E>
Result<void, Error> read_member_value(PullReader& r, std::string_view key, std::vector<E>& out) {
    if (r.peek() == PullReader::Kind::Array)
        out.reserve(out.size() + std::min(r.array_size(), kReserveBytesMax / sizeof(E)));
    return read_array(r, key, [&out, key](PullReader& el) -> Result<void, Error> {
        // Read where it stays; an element that fails is taken out again.
        E& item = out.emplace_back();
        if (auto ok = read_member_value(el, key, item); !ok.has_value()) {
            out.pop_back();
            return fail(std::move(ok.error()));
        }
        return {};
    });
}
template <class E>
void write_member_value(Writer& w, const std::vector<E>& in) {
    w.begin_array();
    for (const E& item : in) write_member_value(w, item);
    w.end_array();
}

// A JSON object read as a map from its keys to elements. When several elements fail, the one
// with the smallest key is reported, as a reader walking the keys in order would.
template <class E>
Result<void, Error> read_member_value(PullReader& r, std::string_view key, std::map<std::string, E>& out) {
    if (r.peek() != PullReader::Kind::Object) return fail(pull_invalid_type(r, "a map", key));
    r.begin_object();
    std::optional<std::pair<std::string, Error>> failure;
    while (auto k = r.next_key()) {
        // The key's view ends with the next call on the reader.
        std::string name(*k);
        if (failure && failure->first <= name) {
            r.skip();
            continue;
        }
        E item{};
        if (auto ok = read_member_value(r, key, item); !ok.has_value()) {
            failure.emplace(std::move(name), std::move(ok.error()));
            continue;
        }
        out.emplace(std::move(name), std::move(item));
    }
    if (failure) return fail(std::move(failure->second));
    return {};
}
template <class E>
void write_member_value(Writer& w, const std::map<std::string, E>& in) {
    w.begin_object();
    for (const auto& [k, item] : in) {
        w.key(k);
        write_member_value(w, item);
    }
    w.end_object();
}

// Optional members: null when absent, and a missing or null member leaves none.
template <class E>
Result<void, Error> read_member_value(PullReader& r, std::string_view key, std::optional<E>& out) {
    E item{};
    if (auto ok = read_member_value(r, key, item); !ok.has_value()) return fail(std::move(ok.error()));
    out = std::move(item);
    return {};
}
template <class E>
void write_member_value(Writer& w, const std::optional<E>& in) {
    if (in)
        write_member_value(w, *in);
    else
        w.null();
}

// The Field of data member M, read and written by the overloads above (or the record module's).
template <class T, auto M>
constexpr Field<T> member(std::string_view key, bool required) {
    return Field<T>{
        key,
        required,
        [](PullReader& r, std::string_view k, T& out) { return read_member_value(r, k, out.*M); },
        [](Writer& w, const T& in) { write_member_value(w, in.*M); },
    };
}

// The Field of a data member that is read but never written.
template <class T, auto M>
constexpr Field<T> read_only_member(std::string_view key, bool required) {
    return Field<T>{
        key,
        required,
        [](PullReader& r, std::string_view k, T& out) { return read_member_value(r, k, out.*M); },
        nullptr,
    };
}

// An optional member that may be missing and is left out of the text while it holds no value.
template <class T, auto M>
constexpr Field<T> omitted_when_absent(std::string_view key) {
    Field<T> f = member<T, M>(key, false);
    f.omit = [](const T& in) { return !(in.*M).has_value(); };
    return f;
}

// Reads one record in object or array form by its table, with read_record's rules: a member not
// required may be missing or null; faults come as wrong shape first, then by table order.
// `read_member(i, r)` reads member i; the plain form below hands every member to the table.
template <class T, std::size_t N, class F>
Result<void, Error> read_fields(PullReader& r, std::string_view record_name, const std::array<Field<T>, N>& fields,
                                F read_member) {
    static_assert(N <= 32, "the required set is a 32-bit mask");
    std::array<std::string_view, N> keys{};
    std::uint32_t required = 0;
    for (std::size_t i = 0; i < N; ++i) {
        keys[i] = fields[i].key;
        if (fields[i].required) required |= 1U << i;
    }
    return read_record(r, record_name, keys, required, read_member);
}

template <class T, std::size_t N>
Result<void, Error> read_fields(PullReader& r, std::string_view record_name, const std::array<Field<T>, N>& fields,
                                T& out) {
    return read_fields(r, record_name, fields,
                       [&fields, &out](std::size_t i, PullReader& m) { return fields[i].read(m, fields[i].key, out); });
}

// Writes the record as an object with its members in table order.
template <class T, std::size_t N>
void write_fields(Writer& w, const std::array<Field<T>, N>& fields, const T& in) {
    w.begin_object();
    for (const Field<T>& f : fields) {
        if (f.write == nullptr || (f.omit != nullptr && f.omit(in))) continue;
        w.key(f.key);
        f.write(w, in);
    }
    w.end_object();
}

}  // namespace tarnwick::json
