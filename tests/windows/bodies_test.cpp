// The Windows bodies (platform/windows) over the recording fake of the Win32 calls: what Wine
// cannot show — failing calls, odd page sizes, package states, long or odd directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "clipboard.h"
#include "core/portable.h"
#include "font_table.h"
#include "hardening.h"
#include "support/fake_win32.h"

namespace tarnwick {
namespace {

using testing::FakeWin32;
using Calls = std::vector<std::string>;

// Checks the Windows code for key pages, screen capture, the clipboard, package detection and the
// fonts folder against a fake that logs each call as text. A test sets up the fake's answers or
// failing calls, runs one operation, then compares the returned value and often the exact order of
// logged calls. The log is cleared between steps where only the later calls matter. The clipboard
// and capture code keep state beyond a single fake, so the tests reset or detach it themselves.
bool all_zero(const unsigned char* p, std::size_t n) {
    return std::all_of(p, p + n, [](unsigned char b) { return b == 0; });
}

TEST(WindowsKeyPages, PageSizeRuleAndTheCallsOfAllocationAndRelease) {
    struct Case {
        const char* name;
        win32::Dword page_size;
        bool has_wer;
        // By the HRESULT convention a negative value is a failure and 0 is a success.
        win32::Hresult wer_result;
        std::size_t expected_length;
        bool expected_registered;
    };
    // The rows fix the length rule: 0 is replaced by 4096, 16 is raised to the key's 32 bytes, and
    // 65536 stays.
    const Case cases[] = {
        {"a page size of 0 gives a common page", 0, true, 0, 4096, true},
        {"a page size too small for the key gives 32 bytes", 16, true, 0, 32, true},
        {"the system's page size is used as it is", 65536, true, 0, 65536, true},
        {"a failed dump registration is not unregistered", 4096, true, -2147024809, 4096, false},
        {"without the error-reporting calls (or under Wine) nothing is registered", 4096, false, 0, 4096, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each row starts with an empty log and no regions; its answers must be set
        // before the allocation asks for them.
        FakeWin32 fake;
        fake.page_size = c.page_size;
        fake.has_wer = c.has_wer;
        fake.wer_result = c.wer_result;
        const std::string len = std::to_string(c.expected_length);

        hardening::LockedPage page = hardening::alloc_locked_page();
        EXPECT_EQ(page.length, c.expected_length);
        EXPECT_TRUE(page.locked);
        EXPECT_EQ(page.dump_excluded, c.expected_registered);
        ASSERT_NE(page.page, nullptr);
        EXPECT_EQ(page.bytes(), page.page);
        // A new page has to read as zero before any key is written to it.
        EXPECT_TRUE(all_zero(page.bytes(), hardening::kKeyBytes));
        // The length chosen from the page size must be passed unchanged to the allocation and to
        // the lock, in that order.
        Calls expected = {"GetSystemInfo", "VirtualAlloc " + len + " 12288 4", "VirtualLock " + len};
        // A failing registration is still logged, because the call was made; only the page's
        // dump_excluded flag stays false.
        if (c.has_wer) expected.push_back("WerRegisterExcludedMemoryBlock " + len);
        EXPECT_EQ(fake.calls, expected);

        // Fills the key with a non-zero value, so that a missing wipe would be noticed when the
        // page is freed.
        std::memset(page.bytes(), 0x5c, hardening::kKeyBytes);
        fake.calls.clear();
        hardening::free_locked_page(page);
        expected.clear();
        // Release undoes only what succeeded: a page whose registration failed must not be
        // unregistered. The order is unregister, unlock, free.
        if (c.expected_registered) expected.push_back("WerUnregisterExcludedMemoryBlock");
        expected.push_back("VirtualUnlock " + len);
        expected.push_back("VirtualFree 0 32768");
        EXPECT_EQ(fake.calls, expected);
        // The wipe has to come before VirtualFree, since the memory cannot be touched afterwards.
        EXPECT_EQ(fake.wiped_before_free, 1U);
        EXPECT_TRUE(fake.regions.empty());
        // Release also resets the caller's object, so no pointer to the freed page is left in it.
        EXPECT_EQ(page.bytes(), nullptr);
    }
}

// Locking is a best effort: the page is kept with locked false, the dump exclusion is still made,
// and release still gives the region back.
TEST(WindowsKeyPages, FailedLockStillUsesThePage) {
    FakeWin32 fake;
    fake.failing = {"VirtualLock"};
    hardening::LockedPage page = hardening::alloc_locked_page();
    ASSERT_NE(page.page, nullptr);
    EXPECT_FALSE(page.locked);
    EXPECT_TRUE(page.dump_excluded);
    hardening::free_locked_page(page);
    EXPECT_TRUE(fake.regions.empty());
}

// When no page can be had, the key lives in the fallback memory, and neither its creation nor its
// release may lock, register or free a page.
TEST(WindowsKeyPages, HeapFallbackKeyCallsNoPageFunction) {
    FakeWin32 fake;
    fake.failing = {"VirtualAlloc"};
    {
        const hardening::SharedKey key = hardening::locked_key_from_bytes(hardening::KeyBytes{1, 2, 3});
        EXPECT_EQ(key->page().page, nullptr);
        EXPECT_NE(key->page().fallback, nullptr);
        EXPECT_FALSE(key->page().dump_excluded);
        // Reading the third byte back through bytes() shows that the accessor follows the fallback
        // when the page is null.
        EXPECT_EQ(key->bytes()[2], 3);
        EXPECT_EQ(fake.calls, (Calls{"GetSystemInfo", "VirtualAlloc 4096 12288 4"}));
        // Cleared just before the key goes out of scope, so that the check after the block sees
        // only the calls of its release.
        fake.calls.clear();
    }
    EXPECT_TRUE(fake.calls.empty());
}

TEST(WindowsScreenCapture, SettingReachesTheWindowWhenItIsKnown) {
    struct Case {
        const char* name;
        bool attach_first;
        bool on;
        // An entry may hold a call with its argument, so that one affinity value fails while
        // another succeeds.
        std::set<std::string> failing;
        Calls expected;
    };
    const std::string exclude = "SetWindowDisplayAffinity 17", monitor = "SetWindowDisplayAffinity 1",
                      none = "SetWindowDisplayAffinity 0";
    // Turning protection on tries value 17 first and value 1 only if that fails; turning it off
    // makes a single call with 0.
    const Case cases[] = {
        {"on gives the capture exclusion", true, true, {}, {exclude}},
        {"on falls back to the monitor affinity", true, true, {exclude}, {exclude, monitor}},
        {"a failing fallback is not retried", true, true, {exclude, monitor}, {exclude, monitor}},
        {"off removes any affinity", true, false, {}, {none}},
        {"a setting made before the window exists is applied at attach", false, true, {}, {exclude}},
        {"off before the window exists gives no affinity at attach", false, false, {}, {none}},
    };
    // The handle is only passed on to the fake, so any non-null address can stand for a window.
    int window_storage = 0;
    void* const window = &window_storage;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWin32 fake;
        fake.failing = c.failing;
        hardening::attach_capture_window(nullptr);
        EXPECT_TRUE(fake.calls.empty()) << "a null window gets no call";
        if (c.attach_first) {
            // Starts from the opposite setting, so that the call under test is a real change.
            hardening::set_screen_capture_protection(!c.on);
            hardening::attach_capture_window(window);
            // Attaching applies the current setting at once; that call is dropped from the log, as
            // only the later change is compared.
            fake.calls.clear();
            hardening::set_screen_capture_protection(c.on);
        } else {
            hardening::set_screen_capture_protection(c.on);
            EXPECT_TRUE(fake.calls.empty()) << "recorded only, while no window is attached";
            hardening::attach_capture_window(window);
        }
        EXPECT_EQ(fake.calls, c.expected);
        // The getter reports the setting asked for, even in the row where both affinity calls
        // fail.
        EXPECT_EQ(hardening::screen_capture_protection(), c.on);
        // Detaches the window, because the attachment outlives this row's fake and the next row
        // expects to begin without one.
        hardening::attach_capture_window(nullptr);
    }
}

// The clipboard code remembers its last copy between tests, so it is reset on both sides of each
// one. The fake is a member and is therefore alive during both resets.
class WindowsClipboard : public ::testing::Test {
  protected:
    void SetUp() override { clipboard::testing::reset(); }
    void TearDown() override { clipboard::testing::reset(); }

    // Goes from the format's name to its registered number and from there to the bytes placed. A
    // miss at either step gives an empty vector, which differs from a format placed with zero
    // bytes in it.
    std::vector<unsigned char> format_data(const std::u16string& name) const {
        auto reg = fake_.registered.find(name);
        if (reg == fake_.registered.end()) return {};
        auto data = fake_.clipboard.find(reg->second);
        return data == fake_.clipboard.end() ? std::vector<unsigned char>{} : data->second;
    }

    FakeWin32 fake_;
};

TEST_F(WindowsClipboard, CopyPlacesTheTextAndTheExclusionFormatsAndTheClearRemovesIt) {
    // The text has a two-byte and a four-byte UTF-8 character; the second needs a surrogate pair
    // in UTF-16.
    ASSERT_TRUE(clipboard::copy_text("s3cret \xc3\xa9\xf0\x9f\x94\x91").has_value());
    EXPECT_EQ(fake_.unicode_text(), u"s3cret \u00e9\U0001F511");
    for (const char16_t* name : {u"ExcludeClipboardContentFromMonitorProcessing", u"CanIncludeInClipboardHistory",
                                 u"CanUploadToCloudClipboard"}) {
        // Each format carries four zero bytes. For the two formats whose names begin with Can,
        // Windows reads a zero DWORD as a refusal.
        EXPECT_EQ(format_data(name), (std::vector<unsigned char>{0, 0, 0, 0}));
    }
    EXPECT_FALSE(fake_.open);
    // A successful SetClipboardData hands the block to the system, so the copy must not free it.
    EXPECT_TRUE(fake_.globals.empty()) << "the clipboard owns every block placed";
    // The number the clear compares with is the one after the close, which raised it again.
    const Calls order = fake_.calls_of("CloseClipboard");
    ASSERT_EQ(order.size(), 1U);
    EXPECT_EQ(fake_.calls.back(), "GetClipboardSequenceNumber");

    const auto cleared = clipboard::clear_if_unchanged();
    ASSERT_TRUE(cleared.has_value());
    EXPECT_TRUE(*cleared);
    EXPECT_FALSE(fake_.unicode_text().has_value());
    EXPECT_FALSE(fake_.open);

    // Having nothing to clear is a success holding false, not an error, so callers must look at
    // both the result and its value.
    const auto again = clipboard::clear_if_unchanged();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again) << "nothing of the program's is left to clear";
}

// The terminating zero is placed even for empty text, and one UTF-16 unit makes two bytes.
TEST_F(WindowsClipboard, EmptyTextPlacesOneZeroUnit) {
    ASSERT_TRUE(clipboard::copy_text("").has_value());
    EXPECT_EQ(fake_.clipboard.at(win32::kCfUnicodeText), (std::vector<unsigned char>{0, 0}));
}

TEST(WindowsClipboardTables, EachCopyFailureGivesItsTextAndCleansUp) {
    clipboard::testing::reset();
    struct Case {
        std::string failing;
        clipboard::ClipboardError error;
        const char* text;
        bool closes;
        bool frees;
    };
    // The last two columns follow how far the copy got: it closes only what it opened, and frees a
    // block only if the allocation succeeded and the clipboard did not take it.
    const Case cases[] = {
        {"OpenClipboard", clipboard::ClipboardError::OpenFailed, "Failed to open Windows clipboard", false, false},
        {"EmptyClipboard", clipboard::ClipboardError::EmptyFailed, "Failed to empty Windows clipboard", true, false},
        {"GlobalAlloc", clipboard::ClipboardError::AllocFailed, "Failed to allocate Windows clipboard memory", true,
         false},
        {"GlobalLock", clipboard::ClipboardError::LockFailed, "Failed to lock Windows clipboard memory", true, true},
        {"SetClipboardData 13", clipboard::ClipboardError::SetTextFailed, "Failed to set Windows clipboard text", true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        FakeWin32 fake;
        fake.failing = {c.failing};
        const auto result = clipboard::copy_text("s3cret");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(clipboard::user_text(result.error()), c.text);
        EXPECT_EQ(fake.calls_of("CloseClipboard").size(), c.closes ? 1U : 0U);
        EXPECT_EQ(fake.calls_of("GlobalFree").size(), c.frees ? 1U : 0U);
        EXPECT_FALSE(fake.open);
        EXPECT_TRUE(fake.globals.empty()) << "no block leaks";
        // The exclusion formats come after the text, so a copy that fails earlier must not have
        // registered any.
        EXPECT_TRUE(fake.calls_of("RegisterClipboardFormatW").empty());
        // In the first row OpenClipboard still fails here, yet the clear succeeds with false: with
        // no copy remembered it returns before trying to open.
        const auto cleared = clipboard::clear_if_unchanged();
        ASSERT_TRUE(cleared.has_value());
        EXPECT_FALSE(*cleared) << "a failed copy arms no clearing";
    }
}

// The exclusion formats are optional extras: if one cannot be registered or placed, the text stays
// and the copy still counts as a success.
TEST(WindowsClipboardTables, FailingExclusionFormatsLeaveTheCopyStanding) {
    clipboard::testing::reset();
    struct Case {
        std::string failing;
        std::size_t frees;
    };
    // A failed registration leaves no block to free. A refused SetClipboardData leaves its block
    // with the copy, which has to free it, hence 1.
    const Case cases[] = {
        {"RegisterClipboardFormatW CanIncludeInClipboardHistory", 0},
        {"SetClipboardData 49153", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        FakeWin32 fake;
        fake.failing = {c.failing};
        ASSERT_TRUE(clipboard::copy_text("s3cret").has_value());
        EXPECT_EQ(fake.unicode_text(), u"s3cret");
        EXPECT_EQ(fake.calls_of("GlobalFree").size(), c.frees);
        EXPECT_TRUE(fake.globals.empty());
        // The copy must be remembered in spite of the failed format, or its text would never be
        // cleared.
        const auto cleared = clipboard::clear_if_unchanged();
        ASSERT_TRUE(cleared.has_value());
        EXPECT_TRUE(*cleared);
    }
}

TEST_F(WindowsClipboard, TextAnotherProgramPlacedIsLeftAlone) {
    ASSERT_TRUE(clipboard::copy_text("s3cret").has_value());
    // A copy by another program changes the sequence number, so it no longer matches the one
    // remembered and the clear keeps its hands off.
    fake_.other_program_copies(u"theirs");
    const auto cleared = clipboard::clear_if_unchanged();
    ASSERT_TRUE(cleared.has_value());
    EXPECT_FALSE(*cleared);
    EXPECT_EQ(fake_.unicode_text(), u"theirs");
    EXPECT_TRUE(fake_.calls_of("EmptyClipboard").size() == 1U) << "only the copy's own";
}

// Each copy replaces the remembered number. If the first one were kept, the clear would take the
// second text for another program's and leave it.
TEST_F(WindowsClipboard, SecondCopyIsTheOneRemembered) {
    ASSERT_TRUE(clipboard::copy_text("first").has_value());
    ASSERT_TRUE(clipboard::copy_text("second").has_value());
    const auto cleared = clipboard::clear_if_unchanged();
    ASSERT_TRUE(cleared.has_value());
    EXPECT_TRUE(*cleared);
    EXPECT_FALSE(fake_.unicode_text().has_value());
}

// A failed clear is an error, unlike the false for nothing to clear, and it must keep the
// remembered number so that a later attempt can still remove the text.
TEST_F(WindowsClipboard, ClipboardHeldOpenFailsTheClearAndALaterClearStillRemovesTheText) {
    ASSERT_TRUE(clipboard::copy_text("s3cret").has_value());
    fake_.failing = {"OpenClipboard"};
    const auto failed = clipboard::clear_if_unchanged();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(clipboard::user_text(failed.error()), "Failed to open Windows clipboard");
    EXPECT_EQ(fake_.unicode_text(), u"s3cret");

    fake_.failing.clear();
    const auto cleared = clipboard::clear_if_unchanged();
    ASSERT_TRUE(cleared.has_value());
    EXPECT_TRUE(*cleared);
    EXPECT_FALSE(fake_.unicode_text().has_value());
}

TEST(WindowsPackage, IsUnpackagedFollowsThePackageNameQuery) {
    struct Case {
        const char* name;
        bool has_call;
        long result;
        std::uint32_t length;
        bool expected;
    };
    // The length decides, not the result code: both 122 and 0 mean a package with length 5 and
    // none with length 0. A system without the call counts as unpackaged.
    const Case cases[] = {
        {"insufficient buffer with no length", true, 122, 0, true},
        {"insufficient buffer with a length: an installed package", true, 122, 5, false},
        {"success with no length", true, 0, 0, true},
        {"success with a length: an installed package", true, 0, 5, false},
        {"APPMODEL_ERROR_NO_PACKAGE", true, 15700, 0, true},
        {"no package call on this system", false, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWin32 fake;
        fake.has_package_call = c.has_call;
        fake.package_result = c.result;
        fake.package_length = c.length;
        EXPECT_EQ(core::is_unpackaged(), c.expected);
        // The query passes length 0 and a null buffer, as only the length matters. The log is
        // compared before the next check, which could add calls to it.
        EXPECT_EQ(fake.calls, c.has_call ? Calls{"GetCurrentPackageFullName 0 null"} : Calls{});
        // Portable mode is allowed in exactly those rows where the program is unpackaged.
        EXPECT_EQ(core::portable_mode_allowed(), c.expected);
    }
}

TEST(WindowsFonts, FontsFolderComesFromTheSystemWindowsDirectory) {
    struct Case {
        const char* name;
        std::optional<std::u16string> directory;
        // Lengths for the fake to report in turn instead of the real ones; an empty list leaves
        // the real lengths in use.
        std::vector<unsigned> reported_lengths;
        std::optional<std::string> expected;
        Calls expected_calls;
    };
    // Three characters and 300 more make 303 units, too many for the first buffer of 260. The
    // system then reports 304 with the terminator, and the second request asks for one more, 305.
    const std::u16string long_dir = u"D:\\" + std::u16string(300, u'w');
    const std::string long_dir_utf8 = "D:\\" + std::string(300, 'w');
    // There are at most two requests. In the last row an answer of 300 leads to a buffer of 301,
    // and since the second answer, 302, does not fit either, the result is empty. A reported 4097
    // is refused without a second request.
    const Case cases[] = {
        {"the usual directory", u"C:\\Windows", {}, "C:\\Windows\\Fonts", {"GetSystemWindowsDirectoryW 260"}},
        {"forward slashes and a trailing separator",
         u"c:/Windows/",
         {},
         "c:/Windows/Fonts",
         {"GetSystemWindowsDirectoryW 260"}},
        {"a directory longer than the first buffer is asked for again",
         long_dir,
         {},
         long_dir_utf8 + "\\Fonts",
         {"GetSystemWindowsDirectoryW 260", "GetSystemWindowsDirectoryW 305"}},
        {"no directory", std::nullopt, {}, std::nullopt, {"GetSystemWindowsDirectoryW 260"}},
        {"a network path", u"\\\\server\\Windows", {}, std::nullopt, {"GetSystemWindowsDirectoryW 260"}},
        {"too short", u"C:", {}, std::nullopt, {"GetSystemWindowsDirectoryW 260"}},
        {"an unpaired surrogate is no text",
         std::u16string(u"C:\\W") + char16_t(0xD800),
         {},
         std::nullopt,
         {"GetSystemWindowsDirectoryW 260"}},
        {"longer than 4096 units", u"C:\\Windows", {4097}, std::nullopt, {"GetSystemWindowsDirectoryW 260"}},
        {"a second answer larger than the buffer",
         u"C:\\Windows",
         {300, 302},
         std::nullopt,
         {"GetSystemWindowsDirectoryW 260", "GetSystemWindowsDirectoryW 301"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWin32 fake;
        fake.windows_directory = c.directory;
        fake.reported_directory_lengths = c.reported_lengths;
        EXPECT_EQ(gui::fonts::windows::fonts_folder(), c.expected);
        // Comparing the log also catches a needless second request when the first answer already
        // fitted or was refused.
        EXPECT_EQ(fake.calls, c.expected_calls);
    }
}

}  // namespace
}  // namespace tarnwick
