// Test support for code that resolves the data and configuration directories: fresh temporary
// directories, an environment pointed at them (and restored afterwards), and a way to run a check
// against a directory that refuses writes. Nothing here ever touches the real user's home.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "drive/paths.h"

namespace tarnwick::test {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(std::string_view prefix) {
    std::string tmpl = ::testing::TempDir() + std::string(prefix) + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return fs::path(tmpl);
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void put_file(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sets or unsets environment variables and puts every one back as it was when destroyed.
class EnvScope {
  public:
    EnvScope() = default;
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;
    ~EnvScope() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

  private:
    void remember(const std::string& name) {
        if (saved_.count(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

// A fixture whose every test gets a fresh root with home/, data/ and config/ as HOME,
// XDG_DATA_HOME and XDG_CONFIG_HOME, no portable-mode variables, and an executable that seems to
// live in root/bin (so that nothing beside the real test binary can make a run portable).
class LocalEnvTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = make_temp_dir("local_env");
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "bin");
        env_.set("HOME", (root_ / "home").string());
        env_.set("XDG_DATA_HOME", (root_ / "data").string());
        env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
        env_.unset(drive::kPortableDirEnv);
        env_.unset(drive::kFlatpakIdEnv);
        drive::testing::set_executable_path(root_ / "bin" / "tarnwick");
    }
    void TearDown() override {
        drive::testing::clear_executable_path();
        remove_root();
    }

    // Ends a death-test child: the child ran SetUp itself and made its own root, which no TearDown
    // would remove.
    [[noreturn]] void exit_child(int code) {
        remove_root();
        std::exit(code);
    }

    void remove_root() {
        std::error_code ec;
        // A read-only check may have left directories without write permission behind.
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }

    // One fake xsel, the only clipboard program on PATH, keeping "the clipboard" in a file; returns
    // that file.
    fs::path install_fake_clipboard() {
        const fs::path bin = root_ / "fakebin";
        const fs::path store = root_ / "clipboard";
        fs::create_directories(bin);
        const std::string quoted = "'" + store.string() + "'";
        put_file(bin / "xsel", "#!/bin/sh\ncase \"$*\" in\n"
                               "  '--clipboard --input') /bin/cat > " + quoted + " ;;\n"
                               "  '--clipboard --output') /bin/cat " + quoted + " ;;\n"
                               "  '-b -c') : > " + quoted + " ;;\n  *) exit 2 ;;\nesac\n");
        fs::permissions(bin / "xsel", fs::perms::owner_all);
        env_.set("PATH", bin.string());
        env_.unset("WAYLAND_DISPLAY");
        return store;
    }

    // Where the per-user directories resolve in this environment.
    fs::path user_data_path() const { return root_ / "data" / "tarnwick"; }
    fs::path user_config_path() const { return root_ / "config" / "tarnwick"; }

    fs::path root_;
    EnvScope env_;
};

// How a directory was made to refuse writes.
enum class ReadOnlyBy {
    Mount,         // a tmpfs remounted read-only in a private mount namespace: EROFS
    Unprivileged,  // root dropped to an unprivileged user over root-owned files: EACCES
    Permissions,   // a non-root run with the directory's write bits removed: EACCES
};

// The exit code of run_with_read_only_dir when the system offers none of the ways above.
inline constexpr int kNoReadOnlyDir = 77;

// Runs check in a forked child in which dir (empty, under the fixture's root) refuses writes,
// after populate has filled it. Returns the child's exit code: what check returned, or
// kNoReadOnlyDir. A mount made in the child vanishes with it; the caller's process is unchanged.
inline int run_with_read_only_dir(const fs::path& root, const fs::path& dir, const std::function<void()>& populate,
                                  const std::function<int(ReadOnlyBy)>& check) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0) {
            populate();
            if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0)
                ::_exit(check(ReadOnlyBy::Mount));
            ::_exit(kNoReadOnlyDir);
        }
        populate();
        if (::geteuid() == 0) {
            // The unprivileged user must reach dir, but not write in it or in anything populate made.
            for (fs::path p = dir;; p = p.parent_path()) {
                ::chmod(p.c_str(), 0755);
                if (p == root || p == p.parent_path()) break;
            }
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(kNoReadOnlyDir);
            ::_exit(check(ReadOnlyBy::Unprivileged));
        }
        ::chmod(dir.c_str(), 0555);
        ::_exit(check(ReadOnlyBy::Permissions));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tarnwick::test
