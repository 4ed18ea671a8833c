// The clearing clipboard against the real xclip and xsel on an X server. It runs only under the
// Xvfb wrapper registered in tests/CMakeLists.txt, never against a desktop's own clipboard.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "clipboard.h"
#include "support/local_env.h"

namespace tarnwick::clipboard {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const char kSecret[] = "s3cret \xc3\xbc\xe2\x82\xac \xf0\x9f\x94\x91";

class ClipboardX11 : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::getenv("TARNWICK_CLIPBOARD_XVFB") == nullptr || ::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs the Xvfb wrapper (TARNWICK_CLIPBOARD_XVFB and DISPLAY)";
        ::unsetenv("WAYLAND_DISPLAY");
        saved_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
        testing::reset();
    }
    void TearDown() override {
        testing::reset();
        if (!saved_path_.empty()) ::setenv("PATH", saved_path_.c_str(), 1);
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // A PATH holding only xsel, so that every step must go through it.
    void only_xsel() {
        dir_ = test::make_temp_dir("clipboard-x11");
        fs::create_directories(dir_ / "bin");
        fs::create_symlink("/usr/bin/xsel", dir_ / "bin" / "xsel");
        ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    }

    static std::optional<std::string> clipboard_now() {
        const auto r = read_with_helper("xsel", Lines{"--clipboard", "--output"});
        if (r.kind != ClipboardRead::Kind::Content) return std::nullopt;
        return std::string(r.bytes.view());
    }

    // The clipboard once `done` holds for it, or as it was when 20 s ran out. xclip and xsel leave
    // a child behind that serves the selection, and that child takes the selection over only after
    // the tool itself has exited: a read at once can still reach the owner before it.
    template <typename Done>
    static std::optional<std::string> clipboard_once(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::optional<std::string> now = clipboard_now();
        while (!done(now) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            now = clipboard_now();
        }
        return now;
    }
    static std::optional<std::string> clipboard_once_it_holds(std::string_view text) {
        return clipboard_once([text](const std::optional<std::string>& now) { return now == text; });
    }

    std::string saved_path_;
    fs::path dir_;
};

TEST_F(ClipboardX11, CopiedSecretIsGoneAfterTheClear) {
    for (const bool xsel_alone : {false, true}) {
        SCOPED_TRACE(xsel_alone ? "only xsel" : "xclip and xsel");
        if (xsel_alone) only_xsel();
        ASSERT_TRUE(copy_text(kSecret).has_value());
        ASSERT_EQ(clipboard_once_it_holds(kSecret), std::optional<std::string>(kSecret));

        const auto cleared = clear_if_unchanged();
        ASSERT_TRUE(cleared.has_value());
        EXPECT_TRUE(*cleared);
        const auto after = clipboard_once([](const std::optional<std::string>& now) { return !now || now->empty(); });
        EXPECT_TRUE(!after || after->empty()) << "the clipboard still holds " << after->size() << " bytes";
    }
}

TEST_F(ClipboardX11, TextCopiedMeanwhileIsLeftAlone) {
    ASSERT_TRUE(copy_text(kSecret).has_value());
    // Another program takes the clipboard; this goes around the markers, as a paste elsewhere would.
    ASSERT_TRUE(run_copy_helper("xclip", Lines{"-selection", "clipboard", "-in"}, "someone else's text"));
    ASSERT_EQ(clipboard_once_it_holds("someone else's text"), std::optional<std::string>("someone else's text"));

    const auto cleared = clear_if_unchanged();
    ASSERT_TRUE(cleared.has_value());
    EXPECT_FALSE(*cleared);
    EXPECT_EQ(clipboard_now(), std::optional<std::string>("someone else's text"));
}

}  // namespace
}  // namespace tarnwick::clipboard
