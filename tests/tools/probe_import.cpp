// probe's import commands: a Password Safe database and a CSV file, each into a folder sealed
// under a throwaway entry key.
#include <string>

#include "import/csv.h"
#include "import/password_safe.h"
#include "probe_common.h"
#include "random.h"
#include "vault.h"

namespace tarnwick::probe {
namespace {

// --- Password Safe import ---------------------------------------------------------------------

void count_tree(const vault::Folder& f, std::size_t& folders, std::size_t& entries) {
    entries += f.entries.size();
    for (const auto& sub : f.subfolders) {
        ++folders;
        count_tree(sub, folders, entries);
    }
}

nlohmann::ordered_json psafe3_tree_json(const vault::Folder& f, const hardening::LockedKey& key) {
    nlohmann::ordered_json j;
    j["name"] = std::string(f.name.view());
    j["entries"] = nlohmann::ordered_json::array();
    for (const auto& e : f.entries) {
        nlohmann::ordered_json je;
        je["title"] = std::string(e.title.view());
        je["username"] = std::string(e.username.view());
        je["password"] = std::string(e.decrypt_password_or_empty(key).view());
        je["url"] = e.url ? nlohmann::ordered_json(std::string(e.url->view())) : nlohmann::ordered_json(nullptr);
        je["notes"] = e.notes ? nlohmann::ordered_json(std::string(e.notes->view())) : nlohmann::ordered_json(nullptr);
        j["entries"].push_back(std::move(je));
    }
    j["subfolders"] = nlohmann::ordered_json::array();
    for (const auto& sub : f.subfolders) j["subfolders"].push_back(psafe3_tree_json(sub, key));
    return j;
}

// A random entry key for one import: nothing of it outlives the probe.
hardening::SharedKey throwaway_key() {
    hardening::KeyBytes raw;
    random::fill(raw);
    hardening::SharedKey key = hardening::locked_key_from_bytes(raw);
    secure_wipe(raw.data(), raw.size());
    return key;
}

// import-psafe3 FILE; stdin: the database password (one trailing line feed dropped). Prints
// {"folders":N,"entries":N,"tree":{...}} with every password opened again under the throwaway
// entry key, or the import's error text.
int cmd_import_psafe3(int argc, char** argv) {
    if (argc != 3) die("usage: probe import-psafe3 FILE");
    SecretBytes pass = read_stdin();
    if (!pass.empty() && pass[pass.size() - 1] == '\n') pass.resize(pass.size() - 1);
    const hardening::SharedKey key = throwaway_key();
    auto root = import::import_password_safe(argv[2], pass.span(), *key);
    if (!root.has_value()) die(root.error());
    std::size_t folders = 0, entries = 0;
    count_tree(*root, folders, entries);
    nlohmann::ordered_json out;
    out["folders"] = folders;
    out["entries"] = entries;
    out["tree"] = psafe3_tree_json(*root, *key);
    print(out);
    return 0;
}

// ---- CSV import ------------------------------------------------------------------------------

// import-csv FILE: the imported folder as the vault stores it, sealed under a random entry key,
// its entry count, every entry's password opened again under that key (in the order of
// Folder::all_entries) and the records skipped; an import failure prints its text and exits 1.
int cmd_import_csv(int argc, char** argv) {
    if (argc != 3) die("usage: probe import-csv FILE");
    const hardening::SharedKey key = throwaway_key();
    auto imported = import::import_csv(argv[2], *key);
    if (!imported.has_value()) die(imported.error());
    const vault::Folder* folder = &imported->folder;
    json::Writer out;
    out.begin_object();
    out.key("folder");
    folder->serialize(out);
    out.key("entries");
    out.number(folder->entries.size());
    out.key("subfolders");
    out.number(folder->subfolders.size());
    out.key("passwords");
    out.begin_array();
    for (const vault::PasswordEntry* e : folder->all_entries()) out.string(e->decrypt_password_or_empty(*key).view());
    out.end_array();
    out.key("skipped_without_password");
    out.number(imported->skipped.without_password);
    out.key("skipped_unreadable");
    out.number(imported->skipped.unreadable);
    out.end_object();
    auto text = std::move(out).finish();
    if (!text.has_value()) die_json(text.error());
    print_raw_line(*text);
    return 0;
}

}  // namespace

std::span<const Command> import_commands() {
    static constexpr Command kCommands[] = {
        {"import-psafe3", cmd_import_psafe3},
        {"import-csv", cmd_import_csv},
    };
    return kCommands;
}

}  // namespace tarnwick::probe
