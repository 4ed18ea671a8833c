// The native file dialogs without a desktop: the portal asked over a private session bus with a
// stand-in portal service, the portal's URIs, the helper programs' command lines, and the native
// picker falling back to a zenity script on PATH when no portal answers.
#include "jobs/file_dialog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/local_env.h"

namespace tarnwick::jobs {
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
    PickCancel cancel;
    EXPECT_EQ(pick_with_portal(save, cancel).status, PickResult::Status::Unavailable);
}

TEST_F(NativeFileDialog, WithNoWayOfAskingThePickSaysUnavailable) {
    PendingPick pick(PickRequest{PickRequest::Mode::Open, "Import CSV", FileFilter{"CSV", {"csv"}}, {}});
    std::optional<PickResult> answer;
    for (int i = 0; i < 3000 && !answer; ++i) {
        answer = pick.take();
        if (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, PickResult::Status::Unavailable);
}

// A zenity that is still asking when the pick is dropped (the vault locked) is ended, and its
// answer goes nowhere.
TEST_F(NativeFileDialog, DroppingAPickEndsTheHelperStillAsking) {
    const fs::path pid_file = root_ / "zenity.pid";
    const fs::path script = bin_ / "zenity";
    test::put_file(script, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
    fs::permissions(script, fs::perms::owner_all);
    env_.set("PATH", bin_.string() + ":/usr/bin:/bin");  // sleep itself

    auto pick = std::make_unique<PendingPick>(
        PickRequest{PickRequest::Mode::Open, "Import CSV", FileFilter{"CSV", {"csv"}}, {}});
    pid_t pid = -1;
    for (int i = 0; i < 3000 && pid <= 0; ++i) {
        const std::string text = fs::exists(pid_file) ? test::read_file(pid_file) : std::string();
        if (!text.empty() && text.back() == '\n') pid = static_cast<pid_t>(std::stol(text));
        if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);
    pick.reset();
    bool gone = false;
    for (int i = 0; i < 3000 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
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

// A private session bus (dbus-daemon) with a stand-in for the desktop portal that answers every
// file-chooser call at once with `code` and, for 0, the one URI `uri`; it records what it was asked.
constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

class FakePortal {
  public:
    struct Call {
        std::string method, title, handle_token, current_name, filter_name, pattern;
    };

    FakePortal(const fs::path& dir, std::uint32_t code, std::string uri) : code_(code), uri_(std::move(uri)) {
        const fs::path socket = dir / "bus";
        address = "unix:path=" + socket.string();
        // The daemon prints its address once it listens: reading it is the readiness signal.
        int ready_pipe[2] = {-1, -1};
        if (::pipe(ready_pipe) != 0) return;
        daemon_ = ::fork();
        if (daemon_ == 0) {
            ::close(ready_pipe[0]);
            const std::string address_arg = "--address=" + address;
            const std::string print_arg = "--print-address=" + std::to_string(ready_pipe[1]);
            const int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(null_fd, STDOUT_FILENO);
            ::dup2(null_fd, STDERR_FILENO);
            ::execl(kDaemon, "dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--nopidfile",
                    address_arg.c_str(), print_arg.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready_pipe[1]);
        char c = 0;
        while (::read(ready_pipe[0], &c, 1) == 1 && c != '\n') {
        }
        ::close(ready_pipe[0]);
        sd_bus* bus = nullptr;
        if (sd_bus_new(&bus) < 0) return;
        bus_ = bus;
        if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
            sd_bus_start(bus_) < 0 || sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) < 0 ||
            sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                     "org.freedesktop.portal.FileChooser", kVtable, this) < 0) {
            return;
        }
        ready = true;
        server_ = std::thread([this] {
            while (!stop_.load()) {
                if (sd_bus_process(bus_, nullptr) > 0) continue;
                sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~FakePortal() {
        stop_.store(true);
        if (server_.joinable()) server_.join();
        if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
    }

    std::string address;
    bool ready = false;
    std::vector<Call> calls;  // read after the call returned: the server thread is idle then

  private:
    static std::string read_variant_string(sd_bus_message* m) {
        const char* value = "";
        sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "s");
        sd_bus_message_read(m, "s", &value);
        sd_bus_message_exit_container(m);
        return value;
    }
    static void read_filters(sd_bus_message* m, Call& call) {
        const char* name = "";
        const char* pattern = "";
        std::uint32_t kind = 0;
        sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "a(sa(us))");
        sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(sa(us))");
        sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "sa(us)");
        sd_bus_message_read(m, "s", &name);
        sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(us)");
        sd_bus_message_read(m, "(us)", &kind, &pattern);
        call.filter_name = name;
        call.pattern = pattern;
        for (int i = 0; i < 4; ++i) sd_bus_message_exit_container(m);
    }
    static int on_call(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakePortal*>(userdata);
        Call call;
        call.method = sd_bus_message_get_member(m);
        const char* parent = nullptr;
        const char* title = nullptr;
        sd_bus_message_read(m, "ss", &parent, &title);
        call.title = title;
        sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
        while (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            const std::string_view k(key);
            if (k == "handle_token") {
                call.handle_token = read_variant_string(m);
            } else if (k == "current_name") {
                call.current_name = read_variant_string(m);
            } else if (k == "filters") {
                read_filters(m, call);
            } else {
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        std::string sender(sd_bus_message_get_sender(m) + 1);
        for (char& c : sender) {
            if (c == '.') c = '_';
        }
        const std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + call.handle_token;
        self->calls.push_back(call);
        sd_bus_reply_method_return(m, "o", handle.c_str());
        sd_bus* bus = sd_bus_message_get_bus(m);
        if (self->code_ == 0) {
            sd_bus_emit_signal(bus, handle.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}", 0U, 1,
                               "uris", "as", 1, self->uri_.c_str());
        } else {
            sd_bus_emit_signal(bus, handle.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}", self->code_,
                               0);
        }
        return 1;
    }
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("SaveFile", "ssa{sv}", "o", on_call, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("OpenFile", "ssa{sv}", "o", on_call, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    std::uint32_t code_;
    std::string uri_;
    pid_t daemon_ = -1;
    sd_bus* bus_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread server_;
};

TEST_F(NativeFileDialog, ThePortalAnswersFirstWhenTheDesktopHasOne) {
    if (::access(kDaemon, X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    fake("zenity", "/from/zenity.enc", 0);
    struct Case {
        std::uint32_t code;
        PickResult::Status status;
        fs::path path;
    };
    const Case cases[] = {
        {0, PickResult::Status::Chosen, "/home/u/my backup.enc"},
        {1, PickResult::Status::Cancelled, {}},
        {2, PickResult::Status::Unavailable, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const fs::path dir = root_ / ("portal" + std::to_string(c.code));
        fs::create_directories(dir);
        FakePortal portal(dir, c.code, "file:///home/u/my%20backup.enc");
        ASSERT_TRUE(portal.ready);
        env_.set("DBUS_SESSION_BUS_ADDRESS", portal.address);
        const PickRequest save{PickRequest::Mode::Save, "Backup Vault", kVaultFilter, "Tarnwick_backup.enc"};
        PickCancel cancel;
        const PickResult result = pick_with_portal(save, cancel);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.path, c.path);
        ASSERT_EQ(portal.calls.size(), 1U);
        const FakePortal::Call& call = portal.calls[0];
        EXPECT_EQ(call.method, "SaveFile");
        EXPECT_EQ(call.title, "Backup Vault");
        EXPECT_FALSE(call.handle_token.empty());
        EXPECT_EQ(call.current_name, "Tarnwick_backup.enc");
        EXPECT_EQ(call.filter_name, "Encrypted Vault");
        EXPECT_EQ(call.pattern, "*.enc");
    }

    FakePortal portal(root_, 0, "file:///home/u/picked.csv");
    ASSERT_TRUE(portal.ready);
    env_.set("DBUS_SESSION_BUS_ADDRESS", portal.address);
    EXPECT_EQ(open_file("Import CSV", FileFilter{"CSV", {"csv"}}), fs::path("/home/u/picked.csv"));
    ASSERT_EQ(portal.calls.size(), 1U);
    EXPECT_EQ(portal.calls[0].method, "OpenFile");
    EXPECT_FALSE(fs::exists(root_ / "zenity.args"));
}

}  // namespace
}  // namespace tarnwick::jobs
