// The Windows body of the native file dialogs against the real system dialog, under Wine (on the
// X server of scripts/test-windows.sh): asked on the pick's worker with the proposed name and the
// filter, answered through its own controls, and closed when the pick is dropped.
#include "jobs/file_dialog.h"

#include <windows.h>
#include <SDL.h>
#include <SDL_syswm.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "path_text.h"

namespace tarnwick::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <typename Done>
bool wait_until(Done done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

HWND find_dialog(const wchar_t* title) {
    HWND found = nullptr;
    wait_until([&] { return (found = FindWindowW(nullptr, title)) != nullptr && IsWindowVisible(found); });
    return found;
}

struct Child {
    HWND window;
    std::wstring class_name;
    std::wstring text;
};

std::vector<Child> children(HWND dialog) {
    std::vector<Child> out;
    EnumChildWindows(
        dialog,
        [](HWND w, LPARAM all) -> BOOL {
            wchar_t name[64] = {};
            GetClassNameW(w, name, 64);
            std::wstring text(512, L'\0');
            text.resize(static_cast<std::size_t>(GetWindowTextW(w, text.data(), 512)));
            reinterpret_cast<std::vector<Child>*>(all)->push_back({w, name, text});
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

std::optional<PickResult> answer_of(PendingPick& pick) {
    std::optional<PickResult> answer;
    wait_until([&] { return (answer = pick.take()).has_value(); });
    return answer;
}

class SystemFileDialog : public ::testing::Test {
  protected:
    void SetUp() override { previous_ = set_file_picker(nullptr); }
    void TearDown() override { set_file_picker(previous_); }
    std::shared_ptr<FilePicker> previous_;
};

TEST_F(SystemFileDialog, SaveProposesTheNameAndReturnsTheTypedPath) {
    PendingPick pick(PickRequest{PickRequest::Mode::Save, "Backup Vault", FileFilter{"Encrypted Vault", {"enc"}},
                                 "Tarnwick_backup.enc"});
    const HWND dialog = find_dialog(L"Backup Vault");
    ASSERT_NE(dialog, nullptr);
    HWND name_field = nullptr;
    bool filter_shown = false;
    for (const Child& c : children(dialog)) {
        if (c.text == L"Tarnwick_backup.enc") name_field = c.window;
        if (c.text.find(L"Encrypted Vault") != std::wstring::npos) filter_shown = true;
    }
    ASSERT_NE(name_field, nullptr) << "the proposed name is not in the dialog";
    EXPECT_TRUE(filter_shown);

    // The user types a name without the extension and presses Save: the filter's is added.
    const fs::path folder = fs::temp_directory_path() / "tarnwick-save-dialog";
    fs::create_directories(folder);
    const std::wstring typed = (folder / "my backup").native();
    SetWindowTextW(name_field, typed.c_str());
    PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    const std::optional<PickResult> answer = answer_of(pick);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, PickResult::Status::Chosen);
    EXPECT_EQ(path_text::to_utf8(answer->path), path_text::to_utf8(folder / "my backup.enc"));
    fs::remove_all(folder);
}

TEST_F(SystemFileDialog, CancelIsARefusal) {
    PendingPick pick(PickRequest{PickRequest::Mode::Open, "Import CSV", FileFilter{"CSV", {"csv"}}, {}});
    const HWND dialog = find_dialog(L"Import CSV");
    ASSERT_NE(dialog, nullptr);
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    const std::optional<PickResult> answer = answer_of(pick);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, PickResult::Status::Cancelled);
}

// The vault locked while the dialog was open: the handle goes with the session, and the dialog
// with it.
TEST_F(SystemFileDialog, DroppingThePickClosesTheDialog) {
    auto pick = std::make_unique<PendingPick>(
        PickRequest{PickRequest::Mode::Open, "Import Password Safe", FileFilter{"Password Safe", {"psafe3"}}, {}});
    const HWND dialog = find_dialog(L"Import Password Safe");
    ASSERT_NE(dialog, nullptr);
    pick.reset();
    EXPECT_TRUE(wait_until([&] { return IsWindow(dialog) == FALSE; }));
}

// The dialog belongs to the main window, so it cannot fall behind it. While an owned dialog is
// open Windows asks the owner's thread to give up input, so this thread answers messages as the
// program's frame loop does while it waits.
TEST_F(SystemFileDialog, TheMainWindowOwnsTheDialog) {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("Tarnwick owner", 0, 0, 320, 240, 0);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    app::attach_native_window(window);
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_EQ(SDL_GetWindowWMInfo(window, &info), SDL_TRUE);
    const HWND owner = info.info.win.window;

    PendingPick pick(PickRequest{PickRequest::Mode::Save, "Backup Vault (owned)",
                                 FileFilter{"Encrypted Vault", {"enc"}}, "Tarnwick_backup.enc"});
    const auto pumping_until = [](auto done) {
        for (int i = 0; i < 3000; ++i) {
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    HWND dialog = nullptr;
    ASSERT_TRUE(pumping_until([&] {
        dialog = FindWindowW(nullptr, L"Backup Vault (owned)");
        return dialog != nullptr && IsWindowVisible(dialog);
    }));
    EXPECT_EQ(GetWindow(dialog, GW_OWNER), owner);
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    std::optional<PickResult> answer;
    EXPECT_TRUE(pumping_until([&] { return (answer = pick.take()).has_value(); }));
    EXPECT_TRUE(answer.has_value() && answer->status == PickResult::Status::Cancelled);
    EXPECT_TRUE(IsWindowEnabled(owner));  // given back once the dialog is answered
    SDL_DestroyWindow(window);
    SDL_Quit();
}

}  // namespace
}  // namespace tarnwick::jobs
