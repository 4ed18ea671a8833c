// The one view of bytes as text and of text as bytes, for the envelope and record texts that the
// file and JSON layers hand around as either. A view only: nothing is copied, checked or decoded
// (utf8.h checks text).
#pragma once

#include <span>
#include <string_view>

namespace tarnwick::byte_text {

inline std::string_view as_text(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline std::span<const unsigned char> as_bytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace tarnwick::byte_text
