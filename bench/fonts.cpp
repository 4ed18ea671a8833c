// Time from start-up to the first frame of the unlocked vault screen in which every character of
// the vault that some font carries is drawn from a font (target 0.5 s), with the system fallback
// fonts loaded from a font folder holding the fonts-noto-cjk files and from an empty one. Counted:
// the atlas set-up, reading and test-rendering the fallbacks, the frames, the atlas rebuilds they
// bring and the texture conversion the renderer does before each upload; wall and GUI-thread CPU
// time, the verdict on the CPU time. Runs against temporary home and font folders.
#include "gui/fonts.h"

#include <imgui.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/app.h"
#include "gui/charmap.h"
#include "gui/glyphs.h"
#include "hardening.h"
#include "ui_bench.h"
#include "vault.h"

namespace {

namespace fs = std::filesystem;
using tarnwick::app::App;
namespace fonts = tarnwick::gui::fonts;
namespace gui = tarnwick::gui;
namespace state = tarnwick::state;
namespace vault = tarnwick::vault;

constexpr double kLimitSeconds = 0.5;
const fs::path kCjkPackageDir = "/usr/share/fonts/opentype/noto";
constexpr const char* kCjkFiles[] = {"NotoSansCJK-Regular.ttc", "NotoSansCJK-Bold.ttc", "NotoSerifCJK-Regular.ttc",
                                     "NotoSerifCJK-Bold.ttc"};

// Titles in the scripts the fallbacks are for, and some the embedded faces carry themselves.
constexpr const char* kTitles[] = {
    "東京銀行 口座",    "北京邮箱 登录",  "서울 은행 계좌", "ひらがな カタカナ", "Łódź Żółć Gęś",
    "Ελληνικά κωδικός", "Русский пароль", "Čeština Příliš", "Türkçe Şifre",      "Straße Größe",
};

vault::Vault make_vault(const tarnwick::hardening::LockedKey& master) {
    vault::Vault v = vault::Vault::create("c29tZXNhbHRzb21lc2FsdA", std::nullopt);
    const auto entry_key = v.entry_key(master);
    vault::Folder folder = vault::Folder::create("Konten 口座");
    for (int i = 0; i < 4; ++i) {
        for (const char* title : kTitles) {
            v.root.entries.push_back(vault::PasswordEntry::create(std::string(title) + " " + std::to_string(i),
                                                                  "user@example.org", tarnwick::SecretString("pw", 2),
                                                                  "https://example.org/", std::nullopt, *entry_key));
        }
    }
    v.root.subfolders.push_back(std::move(folder));
    return v;
}

// The characters of the titles that the default font still draws as its fallback glyph.
int missing_glyphs() {
    const ImFont* font = ImGui::GetIO().FontDefault;
    int missing = 0;
    for (const char* title : kTitles) {
        const std::string_view t(title);
        for (std::size_t i = 0; i < t.size();) {
            const auto c = gui::next_code_point(t, i);
            if (c.has_value() && *c > ' ' && font->FindGlyphNoFallback(static_cast<ImWchar>(*c)) == nullptr) ++missing;
        }
    }
    return missing;
}

struct Times {
    double first_frame_wall = 0;
    double settled_wall = 0;
    double settled_cpu = 0;
    int frames = 0;
    int missing = 0;
};

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Start-up to the settled frame, as the program does it, with the fallbacks from font_dir.
Times run(const fs::path& font_dir) {
    Times t;
    const double wall0 = wall_seconds();
    const double cpu0 = tarnwick::bench::thread_cpu_seconds();
    const tarnwick::bench::HeadlessUi ui(ImVec2(1280, 800));  // builds the atlas, as the shell does
    if (!ui.ok()) return t;
    ImGuiIO& io = ImGui::GetIO();
    gui::fonts::load_fonts(*io.Fonts, font_dir, gui::fonts::system_font_table());
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    const auto upload = [&] { io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height); };
    (void)gui::refresh_atlas(*io.Fonts);
    upload();
    auto app = App::create();
    app->watchdog_started = true;
    auto key = tarnwick::hardening::locked_key_from_bytes(std::array<unsigned char, 32>{});
    {
        auto session = std::make_unique<state::VaultSession>(make_vault(*key), key);
        std::lock_guard lock(app->state->mutex);
        app->state->state = state::Unlocked{std::move(session)};
    }
    app->tree_expansion = true;
    // Settled: a frame after which nothing new had to be rasterised. Between frames the atlas
    // catches up, as the shell has it do.
    for (;;) {
        tarnwick::bench::frame(*app);
        ++t.frames;
        if (t.frames == 1) t.first_frame_wall = wall_seconds() - wall0;
        if (!gui::refresh_atlas(*io.Fonts) || t.frames == 20) break;
        upload();
    }
    t.settled_wall = wall_seconds() - wall0;
    t.settled_cpu = tarnwick::bench::thread_cpu_seconds() - cpu0;
    t.missing = missing_glyphs();
    app.reset();
    return t;
}

// A temporary font folder laid out like /usr/share/fonts, holding copies of `files` from `from`.
fs::path font_folder(const char* name, const fs::path& from, const std::vector<std::string>& files) {
    std::string pattern = std::string("/tmp/tarnwick-bench-fonts-") + name + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return {};
    const fs::path root = pattern;
    fs::create_directories(root / "opentype/noto");
    for (const std::string& f : files) {
        std::error_code ec;
        fs::copy_file(from / f, root / "opentype/noto" / f, ec);
        if (ec) return {};
    }
    return root;
}

// Runs of the start-up with the fallbacks from font_dir, in turns with the other folder's by the
// caller; the verdict is on the median of the settled frames' CPU times.
struct Runs {
    std::vector<double> first_frame_wall, settled_wall, settled_cpu;
    int frames = 0;
    int missing = 0;
    void add(const Times& t) {
        first_frame_wall.push_back(t.first_frame_wall);
        settled_wall.push_back(t.settled_wall);
        settled_cpu.push_back(t.settled_cpu);
        frames = std::max(frames, t.frames);
        missing = t.missing;
    }
};

bool report(const char* name, const Runs& r, bool expect_cjk) {
    namespace bench = tarnwick::bench;
    // Judged by the GUI thread's CPU time, as the other frame benchmarks are: on a shared machine
    // the wall time counts everyone else's work too.
    const bench::Stats cpu = bench::stats_of(r.settled_cpu);
    const bool within = cpu.median <= kLimitSeconds;
    // Without a CJK font only the CJK characters may lack a glyph (4 titles' worth).
    const bool drawn = expect_cjk ? r.missing == 0 : r.missing > 0;
    std::printf(
        "first frame, fallbacks from %-22s %7.1f ms wall; every character drawn after %d frames: %s CPU (limit "
        "%.0f ms) %s, %7.1f ms wall; characters without a glyph: %d%s\n",
        name, bench::stats_of(r.first_frame_wall).median * 1e3, r.frames, bench::ms_text(cpu).c_str(),
        kLimitSeconds * 1e3, within ? "ok" : "OVER", bench::stats_of(r.settled_wall).median * 1e3, r.missing,
        drawn ? "" : " UNEXPECTED");
    return within && drawn;
}

}  // namespace

int main() {
    bool ok = true;
    std::vector<std::string> cjk;
    for (const char* f : kCjkFiles) {
        if (fs::exists(kCjkPackageDir / f)) cjk.emplace_back(f);
    }
    if (cjk.empty()) {
        std::printf("fonts-noto-cjk is not installed (bash scripts/install-deps.sh)\n");
        return 2;
    }
    const fs::path with_cjk = font_folder("cjk", kCjkPackageDir, cjk);
    const fs::path empty = font_folder("empty", kCjkPackageDir, {});
    if (with_cjk.empty() || empty.empty()) return 2;
    // One warm-up of each, then the rounds in turns.
    (void)run(with_cjk);
    (void)run(empty);
    Runs cjk_runs, empty_runs;
    for (int round = 0; round < tarnwick::bench::kMinRounds; ++round) {
        cjk_runs.add(run(with_cjk));
        empty_runs.add(run(empty));
    }
    ok = report("the fonts-noto-cjk files", cjk_runs, true) && ok;
    ok = report("an empty folder", empty_runs, false) && ok;
    std::error_code ec;
    fs::remove_all(with_cjk, ec);
    fs::remove_all(empty, ec);
    return ok ? 0 : 1;
}
