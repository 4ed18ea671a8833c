// Every file the program reads, replaced by something that is not a regular file: each reader
// answers at once with its error. A reader that waited on a FIFO would hang here until the ctest
// time-out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/audit_log.h"
#include "core/config.h"
#include "core/paths.h"
#include "fsutil.h"
#include "import/csv.h"
#include "import/password_safe.h"
#include "storage/adoption.h"
#include "storage/base_snapshot.h"
#include "storage/local_state.h"
#include "storage/open.h"
#include "support/local_env.h"
#include "support/vault_files.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// The substitutes for a regular file. Each goes wrong differently: opening a FIFO can block, a
// directory can be opened but not read as a file, and a dangling link has a name but no target.
enum class Stand { Fifo, Directory, DanglingLink };

const char* name_of(Stand s) {
    switch (s) {
        case Stand::Fifo:
            return "FIFO";
        case Stand::Directory:
            return "directory";
        case Stand::DanglingLink:
            return "dangling link";
    }
    // Reached only for a value outside the enumeration; it gives every path a return value.
    return "";
}

// Returns void because ASSERT_EQ leaves the function with a plain return. That ends only this
// helper, and the calling test goes on with the failure recorded.
void put_in_place(const fs::path& path, Stand s) {
    // Some of the files may be the first in their directory, and none of the three calls below
    // creates a missing parent.
    fs::create_directories(path.parent_path());
    switch (s) {
        case Stand::Fifo:
            ASSERT_EQ(test::make_fifo(path), 0) << std::strerror(errno);
            break;
        case Stand::Directory:
            fs::create_directory(path);
            break;
        case Stand::DanglingLink:
            // Nothing here creates the target name, so the link leads nowhere.
            fs::create_symlink(path.parent_path() / "nowhere", path);
            break;
    }
}

// Turns a result into one string, so that an unexpected success is compared and printed like an
// error.
std::string text_of(const Result<SecretBytes, fsutil::IoError>& r) {
    return r.has_value() ? "read" : fsutil::to_string(r.error());
}

class DataFiles : public test::LocalEnvTest {
  protected:
    // Random because no file here is sealed under it; the readers only need some key to be called
    // with.
    hardening::SharedKey key_ = test::random_key();
};

// Puts each substitute at each path in turn and compares the reader's answer with its row in the
// table.
TEST_F(DataFiles, EveryReaderAnswersAtOnceWhenAFileIsNotARegularFile) {
    // Windows refuses a directory by its own entry, before opening it.
    const std::string not_regular =
        test::kWindows ? "path is not a regular non-symlink file" : "path is not a regular file";
    // This is what open answers for a link that it was told not to follow. The importers expect
    // the missing-file error instead, because they follow the link to its absent target.
    const std::string loop = "Too many levels of symbolic links (os error 40)";
    const std::string absent = "No such file or directory (os error 2)";
    // One row per reader. Every answer is reduced to a string, so that readers returning an error,
    // an optional, defaults or nothing at all fit the same comparison.
    struct Reader {
        const char* name;
        std::function<fs::path()> path;
        // What the reader answers for a FIFO or a directory, and for a dangling link.
        std::function<std::string()> read;
        // Expected for both the FIFO and the directory, so a reader may not tell the two apart.
        std::string not_regular;
        std::string dangling;
    };
    // Readers that report errors expect the full text. The quiet ones expect "none" or "defaults",
    // the same answer for every substitute, and the audit log functions return nothing, so "done"
    // shows only that both calls came back.
    const Reader readers[] = {
        {"local_vault.enc", core::local_vault_path,
         [] { return text_of(storage::read_vault_file(core::local_vault_path())); }, not_regular, loop},
        {"local_vault.enc parameters", core::local_vault_path,
         [] { return storage::read_local_kdf_params().has_value() ? "read" : "none"; }, "none", "none"},
        {"local_state.enc", core::local_state_path,
         [this] { return storage::read_local_state(*key_).has_value() ? "read" : "none"; }, "none", "none"},
        {"local_vault.base.enc", storage::base_snapshot_path,
         [this] { return storage::read_base_snapshot(*key_, std::nullopt).has_value() ? "read" : "none"; }, "none",
         "none"},
        {"pending remote", core::pending_remote_path,
         [this] {
             // The passphrase does not matter, since the pending file cannot be read in the first
             // place; the expected text is the file error behind an I/O prefix.
             auto r = storage::adopt_rekeyed_remote(test::as_bytes("a passphrase"), *key_, false);
             return r.has_value() ? std::string("adopted") : r.error().fmt();
         },
         "I/O error: " + not_regular, "I/O error: " + loop},
        {"local_vault.etag", [] { return core::data_dir() / core::kEtagFile; },
         [] { return text_of(storage::read_vault_file(core::data_dir() / core::kEtagFile)); }, not_regular, loop},
        {"config.json", core::config_path,
         [] { return core::load_config() == core::AppConfig{} ? "defaults" : "read"; }, "defaults", "defaults"},
        {"tarnwick.log", core::audit_log_path,
         [] {
             // Trimming and appending are both tried, as each has to open the log itself.
             core::trim_audit_log(core::audit_log_path(), 2000);
             core::append_audit_log("TEST", "line", false);
             return "done";
         },
         "done", "done"},
        {"CSV import", [] { return core::data_dir() / "import.csv"; },
         [this] {
             auto r = import::import_csv(core::data_dir() / "import.csv", *key_);
             return r.has_value() ? std::string("imported") : r.error();
         },
         "CSV import path must be a regular file.", "Failed to open file: " + absent},
        {"Password Safe import", [] { return core::data_dir() / "import.psafe3"; },
         [this] {
             auto r = import::import_password_safe(core::data_dir() / "import.psafe3", test::as_bytes("pw"), *key_);
             return r.has_value() ? std::string("imported") : r.error();
         },
         "Password Safe import path must be a regular file.", "Failed to open file: No such file or directory"},
    };
    for (const Reader& reader : readers) {
        for (Stand s : {Stand::Fifo, Stand::Directory, Stand::DanglingLink}) {
            // Windows has no FIFOs.
            if (s == Stand::Fifo && test::kWindows) continue;
            // Nor links, where the tests cannot make them.
            if (s == Stand::DanglingLink && !test::kSymlinks) continue;
            SCOPED_TRACE(std::string(reader.name) + " as a " + name_of(s));
            const fs::path path = reader.path();
            put_in_place(path, s);
            // A wait inside the reader would hold the test on this line.
            EXPECT_EQ(reader.read(), s == Stand::DanglingLink ? reader.dangling : reader.not_regular);
            std::error_code ec;
            // Frees the name for the next substitute, since creating a link over an existing name
            // throws. The link itself is removed and not its target, and the error code form keeps
            // a failed removal from throwing.
            fs::remove(path, ec);
        }
    }
}

}  // namespace
}  // namespace tarnwick
