// What the common key-page code shares with the platform bodies of platform/<name>/hardening.cpp.
#pragma once

#include <cstddef>

namespace tarnwick::hardening::detail {

// The system's page size as it reports it (platform body).
long page_size_from_system();
// The length of a key page: the page-size seam or the system's answer, where 0 or less means a
// common 4096-byte page and anything too small for the key means 32 bytes.
std::size_t key_page_length();
// The test switch that makes the page allocation fail.
bool mmap_fails();
// Swaps the screen-capture setting; the previous value.
bool exchange_capture_setting(bool on);

}  // namespace tarnwick::hardening::detail
