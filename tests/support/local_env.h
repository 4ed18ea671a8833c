// Test support for code that resolves the data and configuration directories: fresh temporary
// directories, an environment pointed at them (and restored afterwards), and a way to run a check
// against a directory that refuses writes. Nothing here ever touches the real user's home.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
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

#include "core/paths.h"
#include "hardening.h"
// The platform half: temporary folders, modes, environment variables, read-only folders.
#include "local_env_system.h"

namespace tarnwick::test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void put_file(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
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
                set_env(name, *value);
            else
                unset_env(name);
        }
    }

    void set(const std::string& name, const std::string& value) {
        remember(name);
        set_env(name, value);
    }
    void unset(const std::string& name) {
        remember(name);
        unset_env(name);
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
// XDG_DATA_HOME and XDG_CONFIG_HOME (on Windows the roaming application data under it), no portable-mode variables, and
// an executable that seems to live in root/bin (so that nothing beside the real test binary can make a run portable).
class LocalEnvTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = make_temp_dir("local_env");
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "bin");
        env_.set("HOME", (root_ / "home").string());
        env_.set("XDG_DATA_HOME", (root_ / "data").string());
        env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
        env_.unset(core::kPortableDirEnv);
        env_.unset(core::kFlatpakIdEnv);
        core::testing::set_executable_path(root_ / "bin" / "tarnwick");
        point_user_dirs_at(root_);
    }
    void TearDown() override {
        // Before the folders go: a worker the case left running may still be writing in them.
        EXPECT_TRUE(hardening::testing::wait_for_spawned_bodies(std::chrono::seconds(120)))
            << "a background worker this case started was still running after 120 s";
        release_user_dirs();
        core::testing::clear_executable_path();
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
        put_file(bin / "xsel",
                 "#!/bin/sh\ncase \"$*\" in\n"
                 "  '--clipboard --input') /bin/cat > " +
                     quoted +
                     " ;;\n"
                     "  '--clipboard --output') /bin/cat " +
                     quoted +
                     " ;;\n"
                     "  '-b -c') : > " +
                     quoted + " ;;\n  *) exit 2 ;;\nesac\n");
        fs::permissions(bin / "xsel", fs::perms::owner_all);
        env_.set("PATH", bin.string());
        env_.unset("WAYLAND_DISPLAY");
        return store;
    }

    // Where the per-user directories resolve in this environment.
    fs::path user_data_path() const { return user_data_dir_under(root_); }
    fs::path user_config_path() const { return user_config_dir_under(root_); }

    fs::path root_;
    EnvScope env_;
};

}  // namespace tarnwick::test
