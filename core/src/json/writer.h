// The compact JSON writer: text built in a wiped buffer, refused when a string is not UTF-8.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/pull.h"
#include "result.h"
#include "secret.h"

namespace tarnwick::json {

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
    // A finite number in its shortest form; JSON has no spelling for the others, which become null.
    void floating(double d);
    // Keeps the first failure, which finish() reports.
    void set_failure(std::string message);

    bool ok() const noexcept { return !failure_.has_value(); }
    // The text, or the first failure; on failure the partial text is wiped and released.
    Result<SecretBytes, Error> finish() &&;

  private:
    void separate();
    void write_signed(std::int64_t n);
    void write_unsigned(std::uint64_t n);
    void write_escaped(std::string_view s);

    SecretBytes out_;
    bool need_comma_ = false;
    std::optional<Error> failure_;
};

}  // namespace tarnwick::json
