// The native file dialogs without a desktop: the portal's URIs, the helper programs' command
// lines, and the native picker falling back to a zenity script on PATH when no portal answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_dialog.h"
#include "support/local_env.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

const FileFilter kVaultFilter{"Encrypted Vault", {"enc"}};

TEST(FileDialog, FileUrisBecomeLocalPaths) {
    struct Case {
        const char* uri;
        std::optional<fs::path> path;
    };
    const Case cases[] = {
        {"file:///home/u/Tarnwick_backup.enc", fs::path("/home/u/Tarnwick_backup.enc")},
        {"file:///home/u/my%20backup%C3%A9.enc", fs::path("/home/u/my backup\xC3\xA9.enc")},
        {"file://localhost/tmp/a.enc", fs::path("/tmp/a.enc")},
        {"file://elsewhere/tmp/a.enc", std::nullopt},
        {"https://example.com/a.enc", std::nullopt},
        {"file:///tmp/a%2", std::nullopt},
        {"file:///tmp/a%zz", std::nullopt},
        {"file:///tmp/a%00b", std::nullopt},
        {"file://", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(path_from_file_uri(c.uri), c.path);
    }
}

TEST(FileDialog, HelperCommandLinesCarryTitleFilterAndProposedName) {
    const PickRequest save{PickRequest::Mode::Save, "Backup Vault", kVaultFilter, "Tarnwick_backup.enc"};
    const PickRequest open{PickRequest::Mode::Open, "Import CSV", FileFilter{"CSV", {"csv"}}, {}};
    EXPECT_EQ(zenity_arguments(save),
              (std::vector<std::string>{"--file-selection", "--title=Backup Vault", "--save", "--confirm-overwrite",
                                        "--filename=Tarnwick_backup.enc", "--file-filter=Encrypted Vault | *.enc"}));
    EXPECT_EQ(zenity_arguments(open),
              (std::vector<std::string>{"--file-selection", "--title=Import CSV", "--file-filter=CSV | *.csv"}));
    EXPECT_EQ(kdialog_arguments(save), (std::vector<std::string>{"--getsavefilename", "Tarnwick_backup.enc",
                                                                 "*.enc|Encrypted Vault", "--title", "Backup Vault"}));
    EXPECT_EQ(kdialog_arguments(open),
              (std::vector<std::string>{"--getopenfilename", ".", "*.csv|CSV", "--title", "Import CSV"}));
}

class NativeFileDialog : public test::LocalEnvTest {
  protected:
    void SetUp() override {
        LocalEnvTest::SetUp();
        bin_ = root_ / "fakebin";
        fs::create_directories(bin_);
        // No session bus: the portal cannot answer, as under xvfb-run.
        env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no_bus").string());
        env_.set("XDG_RUNTIME_DIR", (root_ / "no_runtime").string());
        env_.set("PATH", bin_.string());  // the fakes only: no real dialog can open
        previous_ = set_file_picker(nullptr);
    }
    void TearDown() override {
        set_file_picker(previous_);
        LocalEnvTest::TearDown();
    }
    // A helper program that records its arguments, prints `answer` and exits with `status`.
    void fake(const std::string& name, const std::string& answer, int status) {
        const fs::path script = bin_ / name;
        test::put_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (root_ / (name + ".args")).string() +
                                   "'\nprintf '%s\\n' '" + answer + "'\nexit " + std::to_string(status) + "\n");
        fs::permissions(script, fs::perms::owner_all);
    }
    std::string args_of(const std::string& name) { return test::read_file(root_ / (name + ".args")); }

    fs::path bin_;
    std::shared_ptr<FilePicker> previous_;
};

TEST_F(NativeFileDialog, PortalWithoutABusIsUnavailable) {
    const PickRequest save{PickRequest::Mode::Save, "Backup Vault", kVaultFilter, "Tarnwick_backup.enc"};
    EXPECT_EQ(pick_with_portal(save).status, PickResult::Status::Unavailable);
}

TEST_F(NativeFileDialog, FallsBackToZenityAndTakesItsAnswer) {
    fake("zenity", "/chosen/dir/my backup.enc", 0);
    fake("kdialog", "/from/kdialog.enc", 0);
    EXPECT_EQ(save_file("Backup Vault", kVaultFilter, "Tarnwick_backup.enc"), fs::path("/chosen/dir/my backup.enc"));
    EXPECT_EQ(args_of("zenity"),
              "--file-selection\n--title=Backup Vault\n--save\n--confirm-overwrite\n--filename=Tarnwick_backup.enc\n"
              "--file-filter=Encrypted Vault | *.enc\n");
    EXPECT_FALSE(fs::exists(root_ / "kdialog.args"));
}

TEST_F(NativeFileDialog, ACancelledHelperEndsTheAskingAndKdialogComesLast) {
    fake("zenity", "", 1);
    fake("kdialog", "/from/kdialog.enc", 0);
    EXPECT_EQ(open_file("Import CSV", FileFilter{"CSV", {"csv"}}), std::nullopt);
    EXPECT_FALSE(fs::exists(root_ / "kdialog.args"));

    fs::remove(bin_ / "zenity");
    EXPECT_EQ(open_file("Import CSV", FileFilter{"CSV", {"csv"}}), fs::path("/from/kdialog.enc"));
    EXPECT_EQ(args_of("kdialog"), "--getopenfilename\n.\n*.csv|CSV\n--title\nImport CSV\n");

    fs::remove(bin_ / "kdialog");
    EXPECT_EQ(open_file("Import CSV", FileFilter{"CSV", {"csv"}}), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::platform
