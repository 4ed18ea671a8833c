// The vault file at scale, 10,000 and 100,000 entries in 100 folders: saving (serialise, seal,
// atomic write with fsync, local-state record) and opening with the key already derived (read,
// parse, decrypt, parse the vault), each in this warm process and in fresh ones. Targets: the
// warm 100,000-entry save within 250 ms and open within 150 ms, each growing at most 11x from the
// small vault; the 10,000-entry open adds under 10% to one bare Argon2id derivation with the
// recommended set. In a fresh process per run (this program again as a child, given the key on its
// standard input as an unlock would leave it): the 100,000-entry open within 150 ms and save
// within 200 ms, each growing at most 11x from 10,000 entries and within 1.5x of the warm figure.
// An unlock is one such cold open, so the warm repeats alone would flatter the program. The
// verdicts take CPU time (the thread's in this process, the whole child's in a fresh one, page
// faults included), with the wall times printed beside. Runs in temporary data directories that
// are removed afterwards.
#include <argon2.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "bench_util.h"
#include "core/paths.h"
#include "hardening.h"
#include "random.h"
#include "sample_vault.h"
#include "storage/kdf.h"
#include "storage/open.h"
#include "storage/save.h"
#include "vault.h"

using namespace tarnwick;

namespace {

constexpr const char* kColdFlag = "--cold";
constexpr double kColdOverWarmMax = 1.5;

void bare_derivation() {
    static const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static const char password[] = "correct horse battery staple";
    unsigned char out[32];
    const storage::KdfParams p = storage::KdfParams::recommended();
    if (argon2id_hash_raw(p.t_cost, p.m_cost, p.p_cost, password, sizeof password - 1, salt, sizeof salt, out,
                          sizeof out) != ARGON2_OK)
        std::abort();
}

std::optional<storage::OpenedVault> open_local(const hardening::LockedKey& master) {
    auto bytes = storage::read_vault_file(core::local_vault_path());
    if (!bytes.has_value()) return std::nullopt;
    auto opened = storage::open_vault_envelope(std::move(*bytes), master);
    if (!opened.has_value()) return std::nullopt;
    return std::move(opened).value();
}

struct Figures {
    bench::CpuWall save;
    bench::CpuWall open;
    std::uintmax_t file_bytes = 0;
};

Figures measure(std::size_t entries, const hardening::LockedKey& master, int rounds) {
    const vault::Vault v = bench::sample_vault(entries, master);
    Figures f;
    f.save = bench::cpu_rounds(rounds, [&] {
        if (!storage::save_vault_envelope(v, master).has_value()) {
            std::printf("save failed\n");
            std::exit(2);
        }
    });
    // The opened vault is released outside the timing: it goes to the caller.
    std::optional<storage::OpenedVault> opened;
    f.open = bench::cpu_rounds(
        rounds, [&] { opened = open_local(master); },
        [&] {
            if (!opened.has_value()) {
                std::printf("open failed\n");
                std::exit(2);
            }
            opened.reset();
        });
    std::error_code ec;
    f.file_bytes = std::filesystem::file_size(core::local_vault_path(), ec);
    return f;
}

// ---- Fresh processes -----------------------------------------------------------------------

// The child: the key from standard input, the session parameters known as after an unlock, then
// one open of local_vault.enc, or an open and then one save of what it opened. Prints the
// operation's wall and process CPU seconds (page faults and other kernel work included).
int cold_child(std::string_view op) {
    hardening::KeyBytes raw{};
    std::size_t got = 0;
    while (got < raw.size()) {
        const ssize_t n = ::read(0, raw.data() + got, raw.size() - got);
        if (n <= 0) return 2;
        got += static_cast<std::size_t>(n);
    }
    const hardening::SharedKey master = hardening::locked_key_from_bytes(raw);
    secure_wipe(raw.data(), raw.size());
    storage::remember_session_kdf(storage::KdfParams::recommended());
    std::optional<storage::OpenedVault> opened;
    double wall = 0;
    double cpu = 0;
    const auto timed = [&](const std::function<void()>& step) {
        const double c = bench::process_cpu_seconds();
        wall = bench::seconds_of(step);
        cpu = bench::process_cpu_seconds() - c;
    };
    if (op == "open") {
        timed([&] { opened = open_local(*master); });
        if (!opened.has_value()) return 1;
    } else if (op == "save") {
        opened = open_local(*master);
        if (!opened.has_value()) return 1;
        bool saved = false;
        timed([&] { saved = storage::save_vault_envelope(opened->vault, *master).has_value(); });
        if (!saved) return 1;
    } else {
        return 2;
    }
    std::printf("%.9f %.9f\n", wall, cpu);
    return 0;
}

struct Cold {
    std::vector<double> wall, cpu;
};

void run_cold(std::string_view op, const std::filesystem::path& data_home, const hardening::LockedKey& master,
              Cold& out) {
    const auto key = master.bytes();
    const auto text = bench::run_child({kColdFlag, std::string(op)}, key, {{"XDG_DATA_HOME", data_home.string()}});
    double wall = 0;
    double cpu = 0;
    if (!text.has_value() || std::sscanf(text->c_str(), "%lf %lf", &wall, &cpu) != 2) {
        std::printf("cold %s failed\n", std::string(op).c_str());
        std::exit(2);
    }
    out.wall.push_back(wall);
    out.cpu.push_back(cpu);
}

// The fresh-process lines of one operation: both sizes, the growth between them and the large
// size against the warm figure; whether all are within their limits.
bool report_cold(const std::string& op, const Cold& small_runs, const Cold& large_runs, const bench::Stats& warm,
                 double limit_seconds) {
    const bench::CpuWall small{bench::stats_of(small_runs.cpu), bench::stats_of(small_runs.wall)};
    const bench::CpuWall large{bench::stats_of(large_runs.cpu), bench::stats_of(large_runs.wall)};
    const std::string name = "fresh process: " + op;
    bench::report_cpu_only((name + " 10,000 entries").c_str(), small.cpu, small.wall);
    bool ok = bench::report_cpu_time((name + " 100,000 entries").c_str(), large.cpu, large.wall, limit_seconds);
    ok = bench::report_growth(name.c_str(), small.cpu, large.cpu) && ok;
    return bench::report_ratio(("fresh process / warm: " + op + " 100,000").c_str(), large.cpu, warm,
                               kColdOverWarmMax) &&
           ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == kColdFlag) return cold_child(argv[2]);

    char tmpl[] = "/tmp/tarnwick-bench-storage.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 2;
    const std::filesystem::path root(tmpl);
    const std::filesystem::path small_home = root / "small";
    const std::filesystem::path large_home = root / "large";
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::unsetenv(core::kPortableDirEnv);

    hardening::KeyBytes raw;
    random::fill(raw);
    const hardening::SharedKey master = hardening::locked_key_from_bytes(raw);
    // As after an unlock: the session's parameters are known, so a save seals with them and the
    // local-state record does not read the vault file back for them.
    storage::remember_session_kdf(storage::KdfParams::recommended());

    ::setenv("XDG_DATA_HOME", small_home.c_str(), 1);
    const Figures small = measure(10'000, *master, 15);
    const bench::Comparison vs_kdf = bench::compare(
        7,
        [&] {
            if (!open_local(*master).has_value()) std::exit(2);
        },
        bare_derivation);
    ::setenv("XDG_DATA_HOME", large_home.c_str(), 1);
    const Figures large = measure(100'000, *master, 7);

    // Both sizes in turns, each run a process of its own. More rounds than the least: a fresh
    // process's page faults are what the shared machine's load stretches most.
    constexpr int kColdRounds = 9;
    Cold small_open, large_open, small_save, large_save;
    for (int round = 0; round < kColdRounds; ++round) {
        run_cold("open", small_home, *master, small_open);
        run_cold("open", large_home, *master, large_open);
        run_cold("save", small_home, *master, small_save);
        run_cold("save", large_home, *master, large_save);
    }

    std::error_code ec;
    std::filesystem::remove_all(root, ec);

    std::printf("local_vault.enc: %ju bytes with 10,000 entries, %ju bytes with 100,000\n", small.file_bytes,
                large.file_bytes);
    // The verdicts take CPU time (the process's, in a fresh one: its page faults included), which
    // the shared machine's other work does not stretch; the wall medians are printed beside.
    bool ok = true;
    // The small save has no target of its own: it runs on a worker thread; the line is there to
    // spot regressions.
    bench::report_cpu_only("save 10,000 entries", small.save.cpu, small.save.wall);
    ok = bench::report_cpu_time("save 100,000 entries", large.save.cpu, large.save.wall, 0.250) && ok;
    ok = bench::report_growth("save", small.save.cpu, large.save.cpu) && ok;
    bench::report_cpu_only("open 10,000 entries", small.open.cpu, small.open.wall);
    ok = bench::report_cpu_time("open 100,000 entries", large.open.cpu, large.open.wall, 0.150) && ok;
    ok = bench::report_growth("open", small.open.cpu, large.open.cpu) && ok;
    ok = bench::report("open 10,000 entries / derivation", vs_kdf, 0.10) && ok;

    ok = report_cold("open", small_open, large_open, large.open.cpu, 0.150) && ok;
    ok = report_cold("save", small_save, large_save, large.save.cpu, 0.200) && ok;
    return ok ? 0 : 1;
}
