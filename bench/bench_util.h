// Shared timing helpers for the benchmarks. Every figure is the median of several runs after one
// warm-up, so a single run disturbed by the shared machine neither passes nor fails a target; the
// two sides of a comparison, and the two sizes of a growth factor, are interleaved so that
// frequency scaling and the machine's changing load affect both alike.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace tarnwick::bench {

// Every operation measured at two sizes ten times apart may cost at most this many times more at
// the larger: linear is 10x, the rest is room for caches that the small size still fits in.
inline constexpr double kMaxGrowth = 11.0;

inline double seconds_of(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median_of(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const std::size_t mid = samples.size() / 2;
    return samples.size() % 2 == 1 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
}

// The median of `rounds` timed runs of `measured`, after one untimed warm-up. `after` runs
// untimed after each run, for work such as releasing a result that belongs to the caller.
inline double median_seconds(int rounds, const std::function<void()>& measured,
                             const std::function<void()>& after = {}) {
    measured();
    if (after) after();
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        samples.push_back(seconds_of(measured));
        if (after) after();
    }
    return median_of(std::move(samples));
}

// The medians of a step at the small and the large size, measured in turns: each round times
// `small_per_round` runs of the small step after one untimed run of it, then one run of the large
// step, so a change in the shared machine's load between the start and the end of a benchmark
// falls on both sizes alike and the growth factor compares like with like. `*_after` run untimed
// after each run, as for median_seconds. The large step gets one untimed warm-up first.
struct Growth {
    double small = 0;
    double large = 0;
    double factor() const { return large / small; }
};

inline Growth measure_growth(int rounds, int small_per_round, const std::function<void()>& small,
                             const std::function<void()>& small_after, const std::function<void()>& large,
                             const std::function<void()>& large_after) {
    const auto untimed = [](const std::function<void()>& step, const std::function<void()>& after) {
        step();
        if (after) after();
    };
    const auto timed = [](const std::function<void()>& step, const std::function<void()>& after,
                          std::vector<double>& samples) {
        samples.push_back(seconds_of(step));
        if (after) after();
    };
    untimed(large, large_after);
    std::vector<double> s, l;
    for (int round = 0; round < rounds; ++round) {
        untimed(small, small_after);
        for (int i = 0; i < small_per_round; ++i) timed(small, small_after, s);
        timed(large, large_after, l);
    }
    return {median_of(std::move(s)), median_of(std::move(l))};
}

struct Comparison {
    double ours = 0;
    double baseline = 0;
    double ratio() const { return ours / baseline; }
};

// Medians of both sides, alternated run by run.
inline Comparison compare(int rounds, const std::function<void()>& ours, const std::function<void()>& baseline) {
    ours();
    baseline();
    std::vector<double> a, b;
    for (int i = 0; i < rounds; ++i) {
        a.push_back(seconds_of(ours));
        b.push_back(seconds_of(baseline));
    }
    return {median_of(std::move(a)), median_of(std::move(b))};
}

// Prints one line and returns whether the ratio is within its limit.
inline bool report(const char* name, const Comparison& c, double limit) {
    const bool ok = c.ratio() <= limit;
    std::printf("%-44s ours %9.3f ms  baseline %9.3f ms  ratio %.3f (limit %.2f) %s\n", name, c.ours * 1e3,
                c.baseline * 1e3, c.ratio(), limit, ok ? "ok" : "OVER");
    return ok;
}

// Prints one absolute figure against its limit and returns whether it is within it.
inline bool report_time(const char* name, double seconds, double limit_seconds) {
    const bool ok = seconds <= limit_seconds;
    std::printf("%-44s %9.3f ms (median, limit %g ms) %s\n", name, seconds * 1e3, limit_seconds * 1e3,
                ok ? "ok" : "OVER");
    return ok;
}

// Prints the growth from the small to the large size (ten times as many items) against kMaxGrowth.
inline bool report_growth(const char* name, double small_seconds, double large_seconds) {
    const double growth = large_seconds / small_seconds;
    const bool ok = growth <= kMaxGrowth;
    std::printf("%-44s %9.2fx from 10,000 to 100,000 (linear 10x, limit %.0fx) %s\n", name, growth, kMaxGrowth,
                ok ? "ok" : "OVER");
    return ok;
}

}  // namespace tarnwick::bench
