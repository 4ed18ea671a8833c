// System fallback fonts, run against temporary font folders laid out like the system one. A copy
// of DejaVu Sans stands in for every real font: the table logic does not care which script a
// file carries, only whether FreeType can build it.
#include "gui/fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "log.h"
#include "support/local_env.h"
#include "windows/font_table.h"

namespace tarnwick::gui::fonts {
namespace {

namespace fs = std::filesystem;
using test::make_temp_dir;
using test::put_file;
using test::read_file;

// The path is absolute and Linux-style. Where it is missing, SetUp skips each test of the Fonts
// fixture.
const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr ImWchar kCyrillicZhe = 0x0416;  // in DejaVu Sans, not in ImGui's built-in font

// An owned copy of one log record. The target and message are turned into std::string inside the
// sink, so an entry stays usable after the logging call has returned.
struct Captured {
    log::Level level;
    std::string target;
    std::string message;
};

// Gives each test an empty font folder, its own atlas and a sink that collects log records. A test
// creates files with the put helpers, calls load_fonts on atlas_ and base_, then compares
// loaded_keys() and warnings() with what it expects.
class Fonts : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp here, so root_ is still empty when TearDown runs, as
        // GoogleTest calls it even after a skip.
        if (!fs::exists(kDejaVu)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
        font_ = read_file(kDejaVu);
        root_ = make_temp_dir("fonts");
        // The font folder sits one level below root_, so a test can put files beside it and still
        // have them deleted with root_.
        base_ = root_ / "fonts";
        fs::create_directories(base_);
        // The sink captures this, so it must not outlive the fixture. TearDown swaps the previous
        // one back before anything else.
        previous_sink_ = log::set_sink([this](const log::Record& r) {
            records_.push_back({r.level, std::string(r.target), std::string(r.message)});
        });
    }
    void TearDown() override {
        log::set_sink(std::move(previous_sink_));
        std::error_code ec;
        // The empty check covers a skipped SetUp, and the error_code overload keeps a failed
        // delete from throwing out of TearDown.
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    // A file under base_ (parents created) holding content.
    fs::path put(std::string_view relative, std::string_view content) {
        const fs::path p = base_ / relative;
        fs::create_directories(p.parent_path());
        put_file(p, content);
        return p;
    }
    fs::path put_font(std::string_view relative) { return put(relative, font_); }
    // DejaVu followed by zeros up to size bytes: still a valid font, since FreeType ignores the tail.
    fs::path put_padded_font(std::string_view relative, std::uint64_t size) {
        // The size must not be below the font's own, because resize_file would then cut the font
        // instead of padding it.
        const fs::path p = put_font(relative);
        fs::resize_file(p, size);
        return p;
    }

    // The keys merged into atlas_, in order.
    std::vector<std::string> loaded_keys() const {
        std::vector<std::string> keys;
        // ImGui requires a font in the atlas before one can be merged, so a base font may come
        // first. Its MergeMode is false, which keeps it out of the result.
        for (const ImFontConfig& config : atlas_.ConfigData) {
            if (config.MergeMode) keys.emplace_back(config.Name);
        }
        return keys;
    }
    // Also checks what it collects: a record of another level or target fails the test, though its
    // message is still returned. Comparing the result with an empty list therefore proves that
    // nothing at all was logged.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const Captured& r : records_) {
            EXPECT_EQ(r.level, log::Level::Warn);
            EXPECT_EQ(r.target, "Tarnwick::fonts");
            out.push_back(r.message);
        }
        return out;
    }

    // The whole DejaVu file as raw bytes. Tests write it out, cut it short and compare its size
    // with what reaches the atlas.
    std::string font_;
    fs::path root_;
    fs::path base_;
    ImFontAtlas atlas_;
    std::vector<Captured> records_;
    log::Sink previous_sink_;
};

using Keys = std::vector<std::string>;

TEST_F(Fonts, SystemTableTakesOneFilePerCoverageGroupInTableOrder) {
    // The cases spell the Linux table's files; the Windows table has a test of its own below.
    if (test::kWindows) GTEST_SKIP() << "the system table here is the Windows one";
    struct Case {
        const char* name;
        std::vector<std::string_view> fonts;    // valid font files to create
        std::vector<std::string_view> garbage;  // files FreeType cannot read
        Keys expected;
        std::vector<std::string> expected_warnings;
    };
    // In the third case Hebrew exists in both spellings and only sys_hebrew_noto loads, while
    // Arabic exists only under noto/ and so loads as sys_arabic_noto_alt. In the last case the
    // unreadable first files each cost a warning, but do not count as covering their group.
    const std::vector<Case> cases = {
        {"a CJK collection makes the per-language CJK files unnecessary",
         {"opentype/noto/NotoSansCJK-Regular.ttc", "opentype/noto/NotoSansCJKjp-Regular.otf",
          "opentype/noto/NotoSansCJKsc-Regular.otf", "opentype/noto/NotoSansCJKkr-Regular.otf",
          "truetype/dejavu/DejaVuSans.ttf"},
         {},
         {"sys_cjk_noto_ttc", "sys_dejavu"},
         {}},
        {"the second spelling of the collection is used when the first is missing",
         {"noto-cjk/NotoSansCJK-Regular.ttc", "opentype/noto/NotoSansCJKjp-Regular.otf"},
         {},
         {"sys_cjk_noto_ttc_alt"},
         {}},
        {"without a collection each language file and each alternative spelling counts",
         {"opentype/noto/NotoSansCJKjp-Regular.otf", "opentype/noto/NotoSansCJKsc-Regular.otf",
          "opentype/noto/NotoSansCJKkr-Regular.otf", "noto/NotoSansArabic-Regular.ttf",
          "truetype/noto/NotoSansHebrew-Regular.ttf", "noto/NotoSansHebrew-Regular.ttf", "TTF/DejaVuSans.ttf"},
         {},
         {"sys_cjk_noto_jp", "sys_cjk_noto_sc", "sys_cjk_noto_kr", "sys_arabic_noto_alt", "sys_hebrew_noto",
          "sys_dejavu_alt"},
         {}},
        {"a broken first spelling leaves its group open for the second",
         {"noto-cjk/NotoSansCJK-Regular.ttc", "TTF/DejaVuSans.ttf"},
         {"opentype/noto/NotoSansCJK-Regular.ttc", "truetype/dejavu/DejaVuSans.ttf"},
         {"sys_cjk_noto_ttc_alt", "sys_dejavu_alt"},
         {"[Tarnwick Fonts] Skipping unsupported OS font face 'sys_cjk_noto_ttc'",
          "[Tarnwick Fonts] Skipping unsupported OS font face 'sys_dejavu'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder, the atlas and the records all start afresh. A file left from an earlier case
        // could cover a group and hide a row that this case expects.
        fs::remove_all(base_);
        fs::create_directories(base_);
        atlas_.Clear();
        records_.clear();
        for (std::string_view f : c.fonts) put_font(f);
        // The content is not empty on purpose: an empty file is skipped without a warning, whereas
        // these bytes get as far as the font parser and produce one.
        for (std::string_view f : c.garbage) put(f, std::string(5000, '\x5a'));

        load_fonts(atlas_, base_, system_font_table());

        // Vectors compare element by element, so this checks the loading order as well as the set
        // of keys.
        EXPECT_EQ(loaded_keys(), c.expected);
        EXPECT_EQ(warnings(), c.expected_warnings);
    }
}

// Passes the Windows table directly instead of asking for the system one, so the test also runs on
// Linux, with DejaVu copies under the Windows file names.
TEST_F(Fonts, WindowsTableSkipsOnlyRowsWhoseGroupIsCovered) {
    struct Case {
        const char* name;
        std::vector<std::string_view> fonts;
        Keys expected;
    };
    // With all seven files present five keys remain: meiryo.ttc drops out behind YuGothM.ttc, and
    // tahoma.ttf behind segoeui.ttf. Both Japanese rows stay open after msyh.ttc, so the first of
    // them still loads.
    const std::vector<Case> cases = {
        {"Simplified Chinese covers neither Japanese row",
         {"msyh.ttc", "YuGothM.ttc", "meiryo.ttc"},
         {"sys_cjk_msyh", "sys_jp_yugothm"}},
        {"a loaded YuGothM.ttc skips meiryo.ttc", {"YuGothM.ttc", "meiryo.ttc"}, {"sys_jp_yugothm"}},
        {"meiryo.ttc stands in for a missing YuGothM.ttc", {"meiryo.ttc"}, {"sys_jp_meiryo"}},
        {"a loaded segoeui.ttf skips tahoma.ttf",
         {"segoeui.ttf", "tahoma.ttf", "Nirmala.ttf"},
         {"sys_rtl_segoeui", "sys_indic_nirmala"}},
        {"all seven files",
         {"msyh.ttc", "YuGothM.ttc", "meiryo.ttc", "malgun.ttf", "segoeui.ttf", "tahoma.ttf", "Nirmala.ttf"},
         {"sys_cjk_msyh", "sys_jp_yugothm", "sys_kr_malgun", "sys_rtl_segoeui", "sys_indic_nirmala"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base_);
        fs::create_directories(base_);
        // The records are not cleared here. No case expects a warning, so one logged early would
        // fail the later cases too.
        atlas_.Clear();
        for (std::string_view f : c.fonts) put_font(f);

        load_fonts(atlas_, base_, windows::kFontCandidates);

        EXPECT_EQ(loaded_keys(), c.expected);
        EXPECT_TRUE(warnings().empty());
    }
}

TEST_F(Fonts, NoCandidateLeavesTheAtlasUntouched) {
    // The name only begins like a real candidate, so loading it would mean that names are not
    // matched in full.
    put_font("truetype/dejavu/DejaVuSans.ttf.bak");
    load_fonts(atlas_, base_, system_font_table());
    // A size of zero also rules out a base font that was added in advance and then had nothing
    // merged into it.
    EXPECT_EQ(atlas_.ConfigData.Size, 0);
    EXPECT_EQ(atlas_.Fonts.Size, 0);

    load_fonts(atlas_, root_ / "no-such-folder", system_font_table());
    EXPECT_EQ(atlas_.ConfigData.Size, 0);
    EXPECT_TRUE(records_.empty());
}

TEST_F(Fonts, AcceptedFontIsMergedBehindTheBuiltInFontWithTheTweak) {
    // Building the empty atlas makes ImGui add its built-in font. The missing glyph proves that
    // the one found at the end of the test comes from the merged file. FindGlyphNoFallback returns
    // null where FindGlyph would give the replacement glyph.
    ASSERT_TRUE(atlas_.Build());
    ASSERT_EQ(atlas_.Fonts[0]->FindGlyphNoFallback(kCyrillicZhe), nullptr);
    atlas_.Clear();
    // A fallback supplies the characters its font is built for; this one is built for Cyrillic.
    ImFontConfig built_in;
    // ImGui keeps this pointer rather than copying the ranges, so they must live until Build. The
    // Cyrillic ranges are a static array and do.
    built_in.GlyphRanges = atlas_.GetGlyphRangesCyrillic();
    atlas_.AddFontDefault(&built_in);
    // A Latin row of this platform's table.
    const std::string_view file = test::kWindows ? "segoeui.ttf" : "truetype/dejavu/DejaVuSans.ttf";
    const char* const key = test::kWindows ? "sys_rtl_segoeui" : "sys_dejavu";
    put_font(file);

    load_fonts(atlas_, base_, system_font_table());

    ASSERT_EQ(atlas_.Fonts.Size, 1);  // the existing font is kept, not duplicated
    // ConfigData has one entry for each font source, and Fonts one for each resulting font. Two
    // sources feeding one font is what a merge looks like.
    ASSERT_EQ(atlas_.ConfigData.Size, 2);
    EXPECT_FALSE(atlas_.ConfigData[0].MergeMode);
    const ImFontConfig& merged = atlas_.ConfigData[1];
    EXPECT_STREQ(merged.Name, key);
    EXPECT_TRUE(merged.MergeMode);
    EXPECT_EQ(merged.FontNo, 0);
    EXPECT_FLOAT_EQ(merged.SizePixels, atlas_.ConfigData[0].SizePixels);
    // The offset scales with the font size. At ImGui's default of 13 pixels it is about -0.43, a
    // shift upwards.
    EXPECT_FLOAT_EQ(merged.GlyphOffset.y, -0.0333F * merged.SizePixels);
    EXPECT_EQ(merged.FontDataSize, static_cast<int>(font_.size()));

    // Glyphs can be looked up only after a build, and this one includes the merged source. Finding
    // 'A' as well shows that the merge did not cost the font its Latin letters.
    ASSERT_TRUE(atlas_.Build());
    EXPECT_NE(atlas_.Fonts[0]->FindGlyphNoFallback(kCyrillicZhe), nullptr);
    EXPECT_NE(atlas_.Fonts[0]->FindGlyphNoFallback('A'), nullptr);
}

TEST_F(Fonts, CandidateResolvingOutsideTheFontFolderIsSkipped) {
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    put_file(outside / "Font.ttf", font_);
    // The path of fonts-evil starts with the same characters as that of fonts, so a plain string
    // prefix test would accept it. Only a comparison by whole path components tells the two apart.
    fs::create_directories(root_ / "fonts-evil");
    put_file(root_ / "fonts-evil" / "Font.ttf", font_);
    put_font("real/Font.ttf");

    struct Case {
        const char* name;
        std::string file;
        bool loaded;
        bool link = false;  // needs a symbolic link made
    };
    // Joining a folder with an absolute path through fs::path's operator/ drops the folder, so the
    // absolute case would leave it without any dot-dot or link.
    const std::vector<Case> cases = {
        {"absolute link to a file outside", "abs_link.ttf", false, true},
        {"relative link to a file outside", "rel_link.ttf", false, true},
        {"file inside a linked folder outside", "linked_dir/Font.ttf", false, true},
        {"dot-dot path", "../outside/Font.ttf", false},
        {"absolute path", (outside / "Font.ttf").string(), false},
        {"sibling folder sharing the name as a prefix", "../fonts-evil/Font.ttf", false},
        {"link to a file inside the folder", "inside_link.ttf", true, true},
        {"plain file inside the folder", "real/Font.ttf", true},
    };
    if (test::kSymlinks) {
        fs::create_symlink(outside / "Font.ttf", base_ / "abs_link.ttf");
        // A relative link target is resolved from the folder that holds the link, so this one
        // leads from base_ up to root_ and into outside.
        fs::create_symlink("../outside/Font.ttf", base_ / "rel_link.ttf");
        fs::create_directory_symlink(outside, base_ / "linked_dir");
        fs::create_symlink("real/Font.ttf", base_ / "inside_link.ttf");
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without links only the path cases run (test::kNoSymlinks says why).
        if (c.link && !test::kSymlinks) continue;
        atlas_.Clear();
        const FontCandidate row{"k", c.file, 0, kCoverageLatin};
        // The table has a single row, so no earlier row can have covered its group. An empty
        // result then comes from the path alone.
        load_fonts(atlas_, base_, {&row, 1});
        EXPECT_EQ(loaded_keys(), c.loaded ? Keys{"k"} : Keys{});
    }
    // The records pile up over all cases, so this one check shows that files outside the folder
    // are skipped silently.
    EXPECT_TRUE(records_.empty());
}

// The folder is passed as fonts-link, but the file in it resolves to a path under fonts. Compared
// with the unresolved folder name, even a plain file would seem to lie outside.
TEST_F(Fonts, LinkedFontFolderIsResolvedBeforeTheContainmentTest) {
    if (!test::kSymlinks) GTEST_SKIP() << test::kNoSymlinks;
    put_font("Font.ttf");
    fs::create_directory_symlink(base_, root_ / "fonts-link");
    const FontCandidate row{"k", "Font.ttf", 0, kCoverageLatin};
    load_fonts(atlas_, root_ / "fonts-link", {&row, 1});
    EXPECT_EQ(loaded_keys(), Keys{"k"});
}

TEST_F(Fonts, FileOutsideTheSizeLimitsOrUnreadableIsSkipped) {
    struct Case {
        const char* name;
        // Creates the candidate at the given path, or leaves it absent for the missing case.
        std::function<void(const fs::path&)> make;
        bool loaded;
        std::vector<std::string> expected_warnings;
    };
    // The cap is inclusive: a file of exactly kMaxFileBytes loads and one byte more does not.
    // Files refused for their size or kind leave no warning; only those that reach the font parser
    // and fail there do.
    const std::vector<Case> cases = {
        {"empty file", [](const fs::path& p) { put_file(p, ""); }, false, {}},
        {"one byte over the per-file cap",
         [this](const fs::path& p) {
             put_file(p, font_);
             fs::resize_file(p, kMaxFileBytes + 1);
         },
         false,
         {}},
        {"a 40 MiB collection",
         [](const fs::path& p) {
             put_file(p, "");
             fs::resize_file(p, std::uintmax_t{40} * 1024 * 1024);
         },
         false,
         {}},
        {"exactly the per-file cap",
         [this](const fs::path& p) {
             put_file(p, font_);
             fs::resize_file(p, kMaxFileBytes);
         },
         true,
         {}},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, false, {}},
        {"missing", [](const fs::path&) {}, false, {}},
        {"garbage",
         [](const fs::path& p) { put_file(p, std::string(64 * 1024, '\x07')); },
         false,
         {"[Tarnwick Fonts] Skipping unsupported OS font face 'k'"}},
        {"font truncated to its first 4000 bytes",
         [this](const fs::path& p) { put_file(p, font_.substr(0, 4000)); },
         false,
         {"[Tarnwick Fonts] Skipping unsupported OS font face 'k'"}},
    };
    const FontCandidate row{"k", "Font.ttf", 0, kCoverageLatin};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The previous case may have left a file, a folder or nothing under this name, and
        // remove_all copes with all three.
        fs::remove_all(base_ / row.file, ec);
        atlas_.Clear();
        records_.clear();
        c.make(base_ / row.file);

        load_fonts(atlas_, base_, {&row, 1});

        EXPECT_EQ(loaded_keys(), c.loaded ? Keys{"k"} : Keys{});
        EXPECT_EQ(warnings(), c.expected_warnings);
    }
}

// File a takes 37748736 bytes. Adding b would make 75497472, above the cap of 67108864, so b is
// refused. The small c still loads, which shows that a refused file does not count towards the
// total and does not end the loop.
TEST_F(Fonts, FontThatWouldPassTheTotalCapIsSkippedWithAWarning) {
    put_padded_font("a.ttf", kMaxFileBytes);
    put_padded_font("b.ttf", kMaxFileBytes);
    put_font("c.ttf");
    // Each row has a coverage group of its own, so b can be missing only because of the total and
    // not because a covered its group.
    const FontCandidate rows[] = {
        {"a", "a.ttf", 0, kCoverageArabic},
        {"b", "b.ttf", 0, kCoverageHebrew},
        {"c", "c.ttf", 0, kCoverageLatin},
    };

    load_fonts(atlas_, base_, rows);

    EXPECT_EQ(loaded_keys(), (Keys{"a", "c"}));
    EXPECT_EQ(warnings(),
              std::vector<std::string>{
                  "[Tarnwick Fonts] Skipping OS font 'b' (37748736 bytes): exceeds total 67108864 byte cap"});
}

// Reads the real system font folder (read-only); which other fonts it holds varies by machine.
// DejaVu Sans is there on Linux (the fixture skips without it); on Windows Segoe UI or Tahoma.
TEST_F(Fonts, SystemFontsReachTheCurrentContext) {
    const std::optional<fs::path> dir = system_font_dir();
    ASSERT_TRUE(dir.has_value());
    const std::vector<std::string> expected = test::kWindows
                                                  ? std::vector<std::string>{"sys_rtl_segoeui", "sys_rtl_tahoma"}
                                                  : std::vector<std::string>{"sys_dejavu"};
    if (test::kWindows) {
        std::error_code ec;
        // This check comes before the context is created, so skipping here leaves no context
        // behind.
        if (!fs::exists(*dir / "segoeui.ttf", ec) && !fs::exists(*dir / "tahoma.ttf", ec))
            GTEST_SKIP() << "the Fonts folder holds neither Segoe UI nor Tahoma (Wine's is empty)";
    }
    // load_system_fonts takes no atlas and works on the current context's, so a context must exist
    // first.
    ImGui::CreateContext();
    load_system_fonts();
    std::vector<std::string> keys;
    for (const ImFontConfig& config : ImGui::GetIO().Fonts->ConfigData) {
        // The names are copied into strings because DestroyContext frees the atlas before they are
        // compared.
        if (config.MergeMode) keys.emplace_back(config.Name);
    }
    ImGui::DestroyContext();
    // One match is enough: a machine may hold just one of the expected fonts, and others may be
    // loaded next to it.
    EXPECT_TRUE(std::find_first_of(keys.begin(), keys.end(), expected.begin(), expected.end()) != keys.end());
}

}  // namespace
}  // namespace tarnwick::gui::fonts
