// The Windows bodies against the real system (run under Wine in CI): the clipboard, key pages,
// package identity, the fonts folder and the capture setting. What the system cannot be made to
// do (fail an allocation, report a package) is covered over the recording fake on Linux.
#include <windows.h>
#include <gtest/gtest.h>
#include <shlobj.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "clipboard.h"
#include "core/paths.h"
#include "core/portable.h"
#include "gui/fonts.h"
#include "hardening.h"
#include "support/local_env.h"

namespace tarnwick {
namespace {

// The clipboard's CF_UNICODETEXT as UTF-16 units, without the terminator; none when absent.
std::optional<std::wstring> clipboard_text() {
    if (!::OpenClipboard(nullptr)) return std::nullopt;
    std::optional<std::wstring> text;
    if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* units = static_cast<const wchar_t*>(::GlobalLock(data))) {
            text = std::wstring(units, ::GlobalSize(data) / sizeof(wchar_t));
            ::GlobalUnlock(data);
        }
    }
    ::CloseClipboard();
    return text;
}

void place_text(const std::wstring& text) {
    ASSERT_TRUE(::OpenClipboard(nullptr));
    ::EmptyClipboard();
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    ASSERT_NE(memory, nullptr);
    std::memcpy(::GlobalLock(memory), text.c_str(), bytes);
    ::GlobalUnlock(memory);
    EXPECT_NE(::SetClipboardData(CF_UNICODETEXT, memory), nullptr);
    ::CloseClipboard();
}

class WineClipboard : public ::testing::Test {
  protected:
    void SetUp() override { clipboard::testing::reset(); }
    void TearDown() override {
        clipboard::testing::reset();
        if (::OpenClipboard(nullptr)) {
            ::EmptyClipboard();
            ::CloseClipboard();
        }
    }
};

TEST_F(WineClipboard, ACopyIsClearedWhileUnchanged) {
    ASSERT_TRUE(clipboard::copy_text("s3cret").has_value());
    const auto copied = clipboard_text();
    ASSERT_TRUE(copied.has_value());
    // The text as placed, its terminator included.
    EXPECT_EQ(*copied, std::wstring(L"s3cret\0", 7));

    ASSERT_TRUE(::OpenClipboard(nullptr));
    for (const wchar_t* name : {L"ExcludeClipboardContentFromMonitorProcessing", L"CanIncludeInClipboardHistory",
                                L"CanUploadToCloudClipboard"}) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(name)));
        const UINT format = ::RegisterClipboardFormatW(name);
        HANDLE data = ::GetClipboardData(format);
        ASSERT_NE(data, nullptr);
        ASSERT_EQ(::GlobalSize(data), 4u);
        std::uint32_t value = 1;
        std::memcpy(&value, ::GlobalLock(data), sizeof value);
        ::GlobalUnlock(data);
        EXPECT_EQ(value, 0u);
    }
    ::CloseClipboard();

    const auto cleared = clipboard::clear_if_unchanged();
    ASSERT_TRUE(cleared.has_value());
    EXPECT_TRUE(*cleared);
    EXPECT_FALSE(::IsClipboardFormatAvailable(CF_UNICODETEXT));
    // Disarmed: a second clear has nothing to do.
    const auto again = clipboard::clear_if_unchanged();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
}

TEST_F(WineClipboard, TextOfAnotherWriterStays) {
    ASSERT_TRUE(clipboard::copy_text("s3cret").has_value());
    place_text(L"someone else's");
    const auto cleared = clipboard::clear_if_unchanged();
    ASSERT_TRUE(cleared.has_value());
    EXPECT_FALSE(*cleared);
    EXPECT_EQ(clipboard_text(), std::wstring(L"someone else's\0", 15));
}

TEST_F(WineClipboard, ABusyClipboardFailsTheClearAndALaterClearStillRuns) {
    ASSERT_TRUE(clipboard::copy_text("s3cret").has_value());
    std::atomic<int> stage{0};
    // Another thread holds it open, for a window of its own: Wine tells openers apart by window,
    // so a second opener without one would be let in.
    std::thread holder([&stage] {
        HWND owner = ::CreateWindowExW(0, L"STATIC", L"holder", 0, 0, 0, 1, 1, HWND_MESSAGE, nullptr,
                                       ::GetModuleHandleW(nullptr), nullptr);
        stage = owner != nullptr && ::OpenClipboard(owner) ? 1 : -1;
        while (stage == 1) ::Sleep(1);
        ::CloseClipboard();
        if (owner != nullptr) ::DestroyWindow(owner);
    });
    while (stage == 0) ::Sleep(1);
    ASSERT_EQ(stage, 1);
    const auto busy = clipboard::clear_if_unchanged();
    stage = 2;
    holder.join();
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error(), clipboard::ClipboardError::OpenFailed);
    EXPECT_EQ(clipboard::user_text(busy.error()), "Failed to open Windows clipboard");

    const auto later = clipboard::clear_if_unchanged();
    ASSERT_TRUE(later.has_value());
    EXPECT_TRUE(*later);
    EXPECT_FALSE(::IsClipboardFormatAvailable(CF_UNICODETEXT));
}

TEST_F(WineClipboard, AnEmptyTextPlacesOneZeroUnit) {
    ASSERT_TRUE(clipboard::copy_text("").has_value());
    EXPECT_EQ(clipboard_text(), std::wstring(1, L'\0'));
}

TEST(WineHardening, KeyPagesAreWholeSystemPagesAndReleased) {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    hardening::LockedPage page = hardening::alloc_locked_page();
    ASSERT_NE(page.page, nullptr);
    EXPECT_EQ(page.length, info.dwPageSize);
    // Wine's error-report functions abort the process: the program never registers there.
    EXPECT_FALSE(page.dump_excluded);
    MEMORY_BASIC_INFORMATION region{};
    ASSERT_NE(::VirtualQuery(page.page, &region, sizeof region), 0u);
    EXPECT_EQ(region.State, static_cast<DWORD>(MEM_COMMIT));
    void* const start = page.page;
    hardening::free_locked_page(page);
    ASSERT_NE(::VirtualQuery(start, &region, sizeof region), 0u);
    EXPECT_EQ(region.State, static_cast<DWORD>(MEM_FREE));
}

// The window's affinity as the system keeps it. Wine's SetWindowDisplayAffinity always fails and
// keeps none, so there the half about the window says that it skips; Windows shows the exclusion.
TEST(WineHardening, ACaptureSettingReachesARealWindow) {
    HWND window = ::CreateWindowExW(0, L"STATIC", L"capture", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64, nullptr, nullptr,
                                    ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    const auto affinity = [&] {
        DWORD value = 0xFFFFFFFF;
        return ::GetWindowDisplayAffinity(window, &value) ? value : 0xFFFFFFFF;
    };
    hardening::set_screen_capture_protection(true);
    hardening::attach_capture_window(window);
    EXPECT_TRUE(hardening::screen_capture_protection());
    const DWORD protected_affinity = affinity();
    hardening::set_screen_capture_protection(false);
    EXPECT_FALSE(hardening::screen_capture_protection());
    const DWORD released_affinity = affinity();
    const bool system_keeps_affinity = ::SetWindowDisplayAffinity(window, WDA_MONITOR) != FALSE;
    (void)::SetWindowDisplayAffinity(window, WDA_NONE);
    hardening::attach_capture_window(nullptr);
    ::DestroyWindow(window);
    if (!system_keeps_affinity) {
        GTEST_SKIP() << "this system keeps no display affinity (Wine's SetWindowDisplayAffinity always fails): "
                        "only the setting was checked";
    }
    EXPECT_TRUE(protected_affinity == WDA_EXCLUDEFROMCAPTURE || protected_affinity == WDA_MONITOR)
        << protected_affinity;
    EXPECT_EQ(released_affinity, static_cast<DWORD>(WDA_NONE));
}

TEST(WineSystem, ARunWithoutPackageIsUnpackaged) { EXPECT_TRUE(core::is_unpackaged()); }

TEST(WineSystem, FontsAreInTheSystemWindowsFolder) {
    wchar_t windows_dir[MAX_PATH] = {};
    const UINT n = ::GetSystemWindowsDirectoryW(windows_dir, MAX_PATH);
    ASSERT_GT(n, 0u);
    const auto dir = gui::fonts::system_font_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->native(), std::wstring(windows_dir, n) + L"\\Fonts");
}

// The other tests move the roaming application data into their own folders; the real one is the
// profile's, as the system reports it.
TEST(WineSystem, PerUserFoldersAreInTheRoamingApplicationData) {
    wchar_t roaming[MAX_PATH] = {};
    ASSERT_EQ(::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, roaming), S_OK);
    const auto data = core::user_data_dir();
    const auto config = core::user_config_dir();
    ASSERT_TRUE(data.has_value() && config.has_value());
    EXPECT_EQ(data->native(), std::wstring(roaming) + L"\\Tarnwick\\data");
    EXPECT_EQ(config->native(), std::wstring(roaming) + L"\\Tarnwick\\config");
}

std::filesystem::path running_executable() {
    std::wstring name(32768, L'\0');
    name.resize(::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
    return std::filesystem::path(name);
}

TEST(WineSystem, TheProgramsFolderIsThePortableDataDirectory) {
    const auto dir = core::startup_portable_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(std::filesystem::weakly_canonical(*dir),
              std::filesystem::weakly_canonical(running_executable().parent_path()));
}

// The rule follows the program: a copy in a fresh folder takes that folder (the copy runs the test above).
TEST(WineSystem, ACopyInAnotherFolderTakesThatFolder) {
    const std::filesystem::path folder = test::make_temp_dir("portable_copy");
    const std::filesystem::path copy = folder / L"tarnwick_copy.exe";
    std::filesystem::copy_file(running_executable(), copy);
    std::wstring command =
        L"\"" + copy.native() + L"\" --gtest_filter=WineSystem.TheProgramsFolderIsThePortableDataDirectory";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(::CreateProcessW(copy.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                                 &startup, &process));
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exit_code = 1;
    ::GetExitCodeProcess(process.hProcess, &exit_code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    EXPECT_EQ(exit_code, 0u);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

}  // namespace
}  // namespace tarnwick
