// Shared timing helpers for the benchmarks, one way for all: every figure is the median of at
// least kMinRounds runs after one warm-up, printed with the range the runs spanned, so a single
// run disturbed by the shared machine neither passes nor fails a target and a noisy one shows. The
// two sides of a comparison, and the two sizes of a growth factor, are interleaved so that
// frequency scaling and the machine's changing load affect both alike. Figures measured in fresh
// processes come from this program run again as a child (run_child).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::bench {

// Every operation measured at two sizes ten times apart may cost at most this many times more at
// the larger: linear is 10x, the rest is room for caches that the small size still fits in.
inline constexpr double kMaxGrowth = 11.0;

// No figure rests on fewer runs than this.
inline constexpr int kMinRounds = 5;

// CPU time of the calling thread: what a single-threaded step costs, whatever else the machine runs.
inline double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time of the whole process, every thread and the kernel's work for it included.
inline double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The machine-wide monotonic clock, which a parent and its children read alike.
inline double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double seconds_of(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median of a set of runs and the range they spanned.
struct Stats {
    double median = 0;
    double min = 0;
    double max = 0;
};

inline Stats stats_of(std::vector<double> samples) {
    if (samples.empty()) return {};
    std::sort(samples.begin(), samples.end());
    const std::size_t mid = samples.size() / 2;
    const double median = samples.size() % 2 == 1 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
    return {median, samples.front(), samples.back()};
}

// "12.345 ms (median; 11.902-13.100)"
inline std::string ms_text(const Stats& s, const char* unit = "ms", double scale = 1e3) {
    char text[96];
    std::snprintf(text, sizeof text, "%9.3f %s (median; %.3f-%.3f)", s.median * scale, unit, s.min * scale,
                  s.max * scale);
    return text;
}

// `rounds` timed runs of `measured` (at least kMinRounds), after one untimed warm-up. `after`
// runs untimed after each run, for work such as releasing a result that belongs to the caller.
inline Stats time_rounds(int rounds, const std::function<void()>& measured, const std::function<void()>& after = {}) {
    rounds = std::max(rounds, kMinRounds);
    measured();
    if (after) after();
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        samples.push_back(seconds_of(measured));
        if (after) after();
    }
    return stats_of(std::move(samples));
}

// The same in the calling thread's CPU time, with the wall time beside it.
struct CpuWall {
    Stats cpu;
    Stats wall;
};

inline CpuWall cpu_rounds(int rounds, const std::function<void()>& measured, const std::function<void()>& after = {}) {
    rounds = std::max(rounds, kMinRounds);
    measured();
    if (after) after();
    std::vector<double> cpu, wall;
    for (int i = 0; i < rounds; ++i) {
        const double c = thread_cpu_seconds();
        wall.push_back(seconds_of(measured));
        cpu.push_back(thread_cpu_seconds() - c);
        if (after) after();
    }
    return {stats_of(std::move(cpu)), stats_of(std::move(wall))};
}

// The medians of a single-threaded step at the small and the large size, measured in turns: each
// round times `small_per_round` runs of the small step after one untimed run of it, then one run
// of the large step, so a change in the shared machine's load between the start and the end of a
// benchmark falls on both sizes alike and the growth factor compares like with like. `*_after`
// run untimed after each run, as for time_rounds. The large step gets one untimed warm-up
// first. The verdicts use the thread's CPU time, which a loaded machine's other work does not
// stretch the way it stretches wall time; the wall medians are reported beside them.
struct Growth {
    Stats small;  // CPU
    Stats large;
    Stats small_wall;
    Stats large_wall;
    double factor() const { return large.median / small.median; }
};

inline Growth measure_growth(int rounds, int small_per_round, const std::function<void()>& small,
                             const std::function<void()>& small_after, const std::function<void()>& large,
                             const std::function<void()>& large_after) {
    rounds = std::max(rounds, kMinRounds);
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
    return {stats_of(std::move(s.cpu)), stats_of(std::move(l.cpu)), stats_of(std::move(s.wall)),
            stats_of(std::move(l.wall))};
}

// Prints the CPU median of a step against its limit, with its range and its wall median beside
// it, and returns whether it is within the limit.
inline bool report_cpu_time(const char* name, const Stats& cpu, const Stats& wall, double limit_seconds) {
    const bool ok = cpu.median <= limit_seconds;
    std::printf("%-46s %s CPU, limit %g ms %s; wall %.3f ms\n", name, ms_text(cpu).c_str(), limit_seconds * 1e3,
                ok ? "ok" : "OVER", wall.median * 1e3);
    return ok;
}

// The same for a figure without a limit of its own.
inline void report_cpu_only(const char* name, const Stats& cpu, const Stats& wall) {
    std::printf("%-46s %s CPU, reported only; wall %.3f ms\n", name, ms_text(cpu).c_str(), wall.median * 1e3);
}

// Prints one wall-time figure against its limit and returns whether it is within it.
inline bool report_time(const char* name, const Stats& s, double limit_seconds) {
    const bool ok = s.median <= limit_seconds;
    std::printf("%-46s %s, limit %g ms %s\n", name, ms_text(s).c_str(), limit_seconds * 1e3, ok ? "ok" : "OVER");
    return ok;
}

// The same for a wall-time figure without a limit of its own.
inline void report_time_only(const char* name, const Stats& s) {
    std::printf("%-46s %s, reported only\n", name, ms_text(s).c_str());
}

struct Comparison {
    Stats ours;
    Stats baseline;
    double ratio() const { return ours.median / baseline.median; }
};

// Medians of both sides, alternated run by run.
inline Comparison compare(int rounds, const std::function<void()>& ours, const std::function<void()>& baseline) {
    rounds = std::max(rounds, kMinRounds);
    ours();
    baseline();
    std::vector<double> a, b;
    for (int i = 0; i < rounds; ++i) {
        a.push_back(seconds_of(ours));
        b.push_back(seconds_of(baseline));
    }
    return {stats_of(std::move(a)), stats_of(std::move(b))};
}

// Prints one line and returns whether the ratio of the medians is within its limit.
inline bool report(const char* name, const Comparison& c, double limit) {
    const bool ok = c.ratio() <= limit;
    std::printf("%-46s ours %s  baseline %s  ratio %.3f (limit %.2f) %s\n", name, ms_text(c.ours).c_str(),
                ms_text(c.baseline).c_str(), c.ratio(), limit, ok ? "ok" : "OVER");
    return ok;
}

// Prints the growth of the medians from the small to the large size (ten times as many items)
// against kMaxGrowth.
inline bool report_growth(const char* name, const Stats& small, const Stats& large) {
    const double growth = large.median / small.median;
    const bool ok = growth <= kMaxGrowth;
    std::printf("%-46s %9.2fx from 10,000 to 100,000 (linear 10x, limit %.0fx) %s\n", name, growth, kMaxGrowth,
                ok ? "ok" : "OVER");
    return ok;
}

// The same for the CPU medians of measure_growth, with the wall medians' growth beside it.
inline bool report_growth(const char* name, const Growth& g) {
    const bool ok = g.factor() <= kMaxGrowth;
    std::printf("%-46s %9.2fx CPU from 10,000 to 100,000 (linear 10x, limit %.0fx) %s; wall %.2fx\n", name, g.factor(),
                kMaxGrowth, ok ? "ok" : "OVER", g.large_wall.median / g.small_wall.median);
    return ok;
}

// Prints how far a figure measured one way lies from the same figure measured another (a fresh
// process against a warm one) and returns whether the ratio of the medians is within `limit`.
inline bool report_ratio(const char* name, const Stats& ours, const Stats& reference, double limit) {
    const double ratio = ours.median / reference.median;
    const bool ok = ratio <= limit;
    std::printf("%-46s %9.2fx (limit %.2fx) %s\n", name, ratio, limit, ok ? "ok" : "OVER");
    return ok;
}

// Runs this program again (/proc/self/exe) as a fresh process with `args` and, set in its
// environment, `env`; `input` goes to its standard input, which is then closed (a key is handed
// over this way, never on the command line). Its standard output, or none when it could not be
// started or did not exit with 0.
inline std::optional<std::string> run_child(const std::vector<std::string>& args, std::span<const unsigned char> input,
                                            const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        return std::nullopt;
    }
    std::vector<std::string> argv_text{"/proc/self/exe"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is made here: between fork and exec only async-signal-safe calls are safe.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const bool replaced = std::any_of(env.begin(), env.end(), [entry](const auto& kv) {
            return entry.size() > kv.first.size() && entry.starts_with(kv.first) && entry[kv.first.size()] == '=';
        });
        if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    for (std::size_t done = 0; done < input.size();) {
        const ssize_t n = ::write(to_child[1], input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(to_child[1]);
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(from_child[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(from_child[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

}  // namespace tarnwick::bench
