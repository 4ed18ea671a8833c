// Shared pieces of the libFuzzer drivers: a private scratch home for readers that go through the
// data and configuration directories, a fixed key (a run must be reproducible, and fuzzing needs
// no secrecy), and the small byte conversions every driver uses.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "hardening.h"

namespace tarnwick::fuzz {

inline std::span<const unsigned char> bytes_of(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

inline void write_file(const std::filesystem::path& p, std::span<const unsigned char> bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Points HOME and the XDG directories at a fresh folder under the temporary directory, so that a
// reader that finds its file through them can never reach the real user's files. Returns the data
// directory the core will use; aborts when no folder can be made, as a driver cannot run without.
inline std::filesystem::path use_scratch_home(const std::string& prefix) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    const fs::path root = pattern;
    for (const char* sub : {"home", "data", "config"}) fs::create_directories(root / sub);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    return root;
}

// The fixed master keys of the drivers, which the seed writer seals its files under too.
struct KeyPattern {
    unsigned char base;
    unsigned char step;
};
inline constexpr KeyPattern kEnvelopeKey{0x3C, 5};
inline constexpr KeyPattern kLocalStateKey{0xC3, 11};
inline constexpr KeyPattern kBaseSnapshotKey{0x96, 3};
inline constexpr KeyPattern kTokenCacheKey{0x5A, 7};

inline hardening::SharedKey fixed_key(unsigned char base, unsigned char step) {
    hardening::KeyBytes raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(base ^ (i * step));
    return hardening::locked_key_from_bytes(raw);
}
inline hardening::SharedKey fixed_key(KeyPattern p) { return fixed_key(p.base, p.step); }

}  // namespace tarnwick::fuzz
