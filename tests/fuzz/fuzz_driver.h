// A small mutation fuzzer for the file readers, for builds without libFuzzer (g++): it starts from
// seed files, applies random byte edits, and hands each input to the target, which runs under
// AddressSanitizer and UndefinedBehaviorSanitizer, so any overflow or UB aborts the run with the
// input that caused it written beside the seeds. Deterministic for a given seed number.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "hardening.h"

namespace tarnwick::fuzz {

using Bytes = std::vector<unsigned char>;
using Target = void (*)(std::span<const unsigned char>);

inline Bytes read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Interesting bytes for text and binary formats: separators, quotes, line ends, high bytes.
inline constexpr unsigned char kMagic[] = {0, 1, 0x7F, 0x80, 0xC3, 0xEF, 0xBB, 0xBF, 0xFF,
                                           '"', ',', '\n', '\r', ';', '\t', '.', ' '};

inline void mutate(Bytes& b, std::mt19937_64& rng, const std::vector<Bytes>& corpus) {
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
        switch (rng() % 7) {
            case 0:  // flip a bit
                if (!b.empty()) b[pick(b.size())] ^= static_cast<unsigned char>(1U << (rng() % 8));
                break;
            case 1:  // set a byte to an interesting value
                if (!b.empty()) b[pick(b.size())] = kMagic[pick(sizeof kMagic)];
                break;
            case 2:  // insert a byte
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), kMagic[pick(sizeof kMagic)]);
                break;
            case 3:  // delete a run
                if (!b.empty()) {
                    const std::size_t at = pick(b.size());
                    const std::size_t n = 1 + pick(std::min<std::size_t>(b.size() - at, 64));
                    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
                }
                break;
            case 4:  // truncate
                b.resize(pick(b.size() + 1));
                break;
            case 5:  // duplicate a run in place
                if (!b.empty()) {
                    const std::size_t at = pick(b.size());
                    const std::size_t n = 1 + pick(std::min<std::size_t>(b.size() - at, 256));
                    const Bytes run(b.begin() + static_cast<std::ptrdiff_t>(at),
                                    b.begin() + static_cast<std::ptrdiff_t>(at + n));
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), run.begin(), run.end());
                }
                break;
            default:  // splice in a piece of another seed
                if (!corpus.empty()) {
                    const Bytes& other = corpus[pick(corpus.size())];
                    if (!other.empty()) {
                        const std::size_t at = pick(other.size());
                        const std::size_t n = 1 + pick(std::min<std::size_t>(other.size() - at, 512));
                        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)),
                                 other.begin() + static_cast<std::ptrdiff_t>(at),
                                 other.begin() + static_cast<std::ptrdiff_t>(at + n));
                    }
                }
                break;
        }
    }
    if (b.size() > (1U << 20)) b.resize(1U << 20);
}

// A fresh folder under the temporary directory for the target's input file; empty on failure.
inline std::filesystem::path make_scratch_dir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return {};
    }
    return pattern;
}

// A fixed entry key, so that a run is reproducible; fuzzing needs no secrecy.
inline hardening::SharedKey fixed_key(unsigned char base, unsigned char step) {
    hardening::KeyBytes raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(base ^ (i * step));
    return hardening::locked_key_from_bytes(raw);
}

// argv: <iterations> <rng seed> <crash file> <seed file>...
inline int run(int argc, char** argv, Target target) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s ITERATIONS SEED CRASH_FILE SEED_FILE...\n", argv[0]);
        return 2;
    }
    const long iterations = std::strtol(argv[1], nullptr, 10);
    std::mt19937_64 rng(std::strtoull(argv[2], nullptr, 10));
    const std::filesystem::path crash_file = argv[3];
    std::vector<Bytes> corpus;
    for (int i = 4; i < argc; ++i) corpus.push_back(read_all(argv[i]));
    corpus.emplace_back();  // the empty input
    for (const Bytes& seed : corpus) target(seed);
    for (long i = 0; i < iterations; ++i) {
        Bytes input = corpus[static_cast<std::size_t>(rng() % corpus.size())];
        mutate(input, rng, corpus);
        // Written before the run, so an abort leaves the input that caused it.
        {
            std::ofstream out(crash_file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
        }
        target(input);
    }
    std::filesystem::remove(crash_file);
    std::printf("%s: %ld inputs, no crash\n", argv[0], iterations);
    return 0;
}

}  // namespace tarnwick::fuzz
