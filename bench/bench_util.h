// Shared timing helpers for the benchmarks. Every figure is the median of several runs after one
// warm-up, so a single run disturbed by the shared machine neither passes nor fails a target; the
// two sides of a comparison, and the two sizes of a growth factor, are interleaved so that
// frequency scaling and the machine's changing load affect both alike.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace tarnwick::bench {

// Every operation measured at two sizes ten times apart may cost at most this many times more at
// the larger: linear is 10x, the rest is room for caches that the small size still fits in.
inline constexpr double kMaxGrowth = 11.0;

// CPU time of the calling thread: what a single-threaded step costs, whatever else the machine runs.
inline double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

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

// The medians of a single-threaded step at the small and the large size, measured in turns: each
// round times `small_per_round` runs of the small step after one untimed run of it, then one run
// of the large step, so a change in the shared machine's load between the start and the end of a
// benchmark falls on both sizes alike and the growth factor compares like with like. `*_after`
// run untimed after each run, as for median_seconds. The large step gets one untimed warm-up
// first. The verdicts use the thread's CPU time, which a loaded machine's other work does not
// stretch the way it stretches wall time; the wall medians are reported beside them.
struct Growth {
    double small = 0;  // CPU
    double large = 0;
    double small_wall = 0;
    double large_wall = 0;
    double factor() const { return large / small; }
};

inline Growth measure_growth(int rounds, int small_per_round, const std::function<void()>& small,
                             const std::function<void()>& small_after, const std::function<void()>& large,
                             const std::function<void()>& large_after) {
    const auto untimed = [](const std::function<void()>& step, const std::function<void()>& after) {
        step();
        if (after) after();
    };
    struct Samples {
        std::vector<double> cpu, wall;
    };
    const auto timed = [](const std::function<void()>& step, const std::function<void()>& after, Samples& samples) {
        const double cpu = thread_cpu_seconds();
        samples.wall.push_back(seconds_of(step));
        samples.cpu.push_back(thread_cpu_seconds() - cpu);
        if (after) after();
    };
    untimed(large, large_after);
    Samples s, l;
    for (int round = 0; round < rounds; ++round) {
        untimed(small, small_after);
        for (int i = 0; i < small_per_round; ++i) timed(small, small_after, s);
        timed(large, large_after, l);
    }
    return {median_of(std::move(s.cpu)), median_of(std::move(l.cpu)), median_of(std::move(s.wall)),
            median_of(std::move(l.wall))};
}

// Prints the CPU median of a step against its limit, with its wall median beside it, and returns
// whether it is within the limit.
inline bool report_cpu_time(const char* name, double cpu_seconds, double wall_seconds, double limit_seconds) {
    const bool ok = cpu_seconds <= limit_seconds;
    std::printf("%-44s %9.3f ms CPU (median, limit %g ms) %s; wall %.3f ms\n", name, cpu_seconds * 1e3,
                limit_seconds * 1e3, ok ? "ok" : "OVER", wall_seconds * 1e3);
    return ok;
}

// The same for a figure without a limit of its own.
inline void report_cpu_only(const char* name, double cpu_seconds, double wall_seconds) {
    std::printf("%-44s %9.3f ms CPU (median, reported only); wall %.3f ms\n", name, cpu_seconds * 1e3,
                wall_seconds * 1e3);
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

// The same for the CPU medians of measure_growth, with the wall medians' growth beside it.
inline bool report_growth(const char* name, const Growth& g) {
    const bool ok = g.factor() <= kMaxGrowth;
    std::printf("%-44s %9.2fx CPU from 10,000 to 100,000 (linear 10x, limit %.0fx) %s; wall %.2fx\n", name, g.factor(),
                kMaxGrowth, ok ? "ok" : "OVER", g.large_wall / g.small_wall);
    return ok;
}

}  // namespace tarnwick::bench
