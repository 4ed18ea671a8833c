// Shared timing helpers for the benchmarks: each measurement is the best of several interleaved
// runs, so a ratio compares like with like even on a busy machine.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace tarnwick::bench {

inline double seconds_of(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Comparison {
    double ours = 1e300;
    double baseline = 1e300;
    double ratio() const { return ours / baseline; }
};

// Alternates the two so that frequency scaling and cache state affect both alike.
inline Comparison compare(int rounds, const std::function<void()>& ours, const std::function<void()>& baseline) {
    Comparison c;
    ours();
    baseline();
    for (int i = 0; i < rounds; ++i) {
        c.ours = std::min(c.ours, seconds_of(ours));
        c.baseline = std::min(c.baseline, seconds_of(baseline));
    }
    return c;
}

// Prints one line and returns whether the ratio is within its limit.
inline bool report(const char* name, const Comparison& c, double limit) {
    const bool ok = c.ratio() <= limit;
    std::printf("%-40s ours %9.3f ms  baseline %9.3f ms  ratio %.3f (limit %.2f) %s\n", name, c.ours * 1e3,
                c.baseline * 1e3, c.ratio(), limit, ok ? "ok" : "OVER");
    return ok;
}

}  // namespace tarnwick::bench
