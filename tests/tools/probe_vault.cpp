// probe's vault-model commands: a new vault, tree edits, the merge, the generator and the
// strength meter, all in memory.
#include <optional>
#include <string>

#include "entropy.h"
#include "generator.h"
#include "merge.h"
#include "probe_common.h"
#include "storage/open.h"
#include "storage/vault_payload.h"
#include "vault.h"

namespace tarnwick::probe {
namespace {

// ---- Vault model -----------------------------------------------------------------------------

// vault-new --salt S [--email E]: the JSON of a new vault.
int cmd_vault_new(const Args& a) {
    // The string is kept in a named variable because the view handed to create points into it. A
    // missing --email reaches create as an empty optional, which is distinct from an empty
    // address.
    const std::optional<std::string> email = a.get("email");
    const vault::Vault v = vault::Vault::create(
        require(a, "salt"), email ? std::optional<std::string_view>(*email) : std::optional<std::string_view>());
    auto text = v.to_json();
    if (!text.has_value()) die_json(text.error());
    print_raw_line(*text);
    return 0;
}

// One operation of `tree`. String arguments of the form "$N" stand for the result of operation N
// (counted from 0), so that later operations can name the folders and entries earlier ones made.
struct TreeStep {
    const json::Value& op;
    // This refers to the list that cmd_tree is still filling, so a step sees exactly the results
    // of the operations before it.
    const std::vector<std::optional<std::string>>& results;

    bool has(const char* key) const { return op.contains(key); }
    // True only for a key that is present and holds null. An absent key gives false, so a caller
    // that must tell the two apart asks has() first.
    bool is_null(const char* key) const { return has(key) && op.at(key).is_null(); }
    std::string text(const char* key) const {
        if (!has(key) || !op.at(key).is_string()) die(std::string("operation needs a string `") + key + "`");
        const json::String& s = op.at(key).get_ref<const json::String&>();
        std::string value(s.data(), s.size());
        // Every string read through text() passes here, titles and passwords included, so a
        // literal value of two or more characters cannot begin with a dollar sign. A lone "$" is
        // kept as it is.
        if (value.size() > 1 && value[0] == '$') {
            const std::size_t n = std::strtoul(value.c_str() + 1, nullptr, 10);
            // Two cases end here: an index not reached yet, and an operation that ran but produced
            // nothing. If operation 1 was a rename_folder, "$1" is in range yet holds no value, so
            // it stops the run.
            if (n >= results.size() || !results[n]) die("no result to refer to: " + value);
            return *results[n];
        }
        return value;
    }
    // Absent and null both become nullopt here. Fields where null has a meaning of its own go
    // through edit_of instead.
    std::optional<std::string> optional_text(const char* key) const {
        if (!has(key) || is_null(key)) return std::nullopt;
        return text(key);
    }
};

// The view owns nothing: the string inside the argument must outlive every use of the result.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

std::span<const unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// absent: leave; null: clear; text: set.
vault::FieldEdit edit_of(const TreeStep& step, const char* key, std::string& holder) {
    if (!step.has(key)) return vault::FieldEdit::leave();
    if (step.is_null(key)) return vault::FieldEdit::clear();
    // The text goes into the caller's string, not a local one, so that it is still alive when the
    // caller passes the edit on to update_entry.
    holder = step.text(key);
    return vault::FieldEdit::set(holder);
}

// Accepts any result type with has_value() and an error that user_text takes. Callers use the
// value straight after this call, so they depend on die not returning.
template <class R>
void or_die(const R& r) {
    if (!r.has_value()) die(vault::user_text(r.error()));
}

// Runs one operation on the vault in place. The return value is what a later "$N" resolves to: the
// id of what was added or deleted, or the text a reading step asked for. Nullopt means that there
// is nothing to refer to.
std::optional<std::string> apply_tree_op(vault::Vault& v, const TreeStep& step, const hardening::LockedKey& master) {
    const std::string op = step.text("op");
    if (op == "add_folder") {
        auto id = v.add_folder(step.text("parent"), step.text("name"));
        or_die(id);
        return std::string(id->view());
    }
    if (op == "rename_folder") {
        or_die(v.rename_folder(step.text("id"), step.text("name")));
        return std::nullopt;
    }
    if (op == "delete_folder") {
        auto removed = v.delete_folder(step.text("id"));
        or_die(removed);
        return std::string(removed->id.view());
    }
    if (op == "move_folder") {
        or_die(v.move_folder(step.text("id"), step.text("parent")));
        return std::nullopt;
    }
    if (op == "add_entry") {
        const std::string password = step.text("password");
        // The optional strings for url and notes are temporaries. They last until the end of this
        // full expression, so their views stay valid throughout the call.
        auto id = v.add_entry(step.text("folder"), step.text("title"), step.text("username"), bytes_of(password),
                              view_of(step.optional_text("url")), view_of(step.optional_text("notes")), master);
        or_die(id);
        return *id;
    }
    if (op == "update_entry") {
        // For title, username and password a null is treated like an absent key, since both arrive
        // as nullopt. Only url and notes distinguish clearing from leaving alone.
        const std::optional<std::string> title = step.optional_text("title");
        const std::optional<std::string> username = step.optional_text("username");
        const std::optional<std::string> password = step.optional_text("password");
        // Each edit gets its own backing string, declared before the edits so that both outlive
        // the update_entry call.
        std::string url, notes;
        const vault::FieldEdit url_edit = edit_of(step, "url", url);
        const vault::FieldEdit notes_edit = edit_of(step, "notes", notes);
        or_die(v.update_entry(step.text("id"), view_of(title), view_of(username),
                              password ? std::optional(bytes_of(*password)) : std::nullopt, url_edit, notes_edit,
                              master));
        return std::nullopt;
    }
    if (op == "move_entry") {
        or_die(v.move_entry(step.text("id"), step.text("folder")));
        return std::nullopt;
    }
    if (op == "delete_entry") {
        auto removed = v.delete_entry(step.text("id"));
        or_die(removed);
        return removed->id;
    }
    if (op == "touch") {
        v.touch();
        return std::nullopt;
    }
    // Reading steps: they change nothing.
    const vault::PasswordEntry* e = v.root.find_entry(step.text("id"));
    // The lookup above has already run, so an operation name that matched nothing still needs an
    // `id` string before it can be reported as unknown. The pointer may be null here and is
    // checked before it is used.
    if (op == "password" || op == "fingerprint") {
        if (e == nullptr) die(vault::user_text(vault::VaultError::entry_not_found(step.text("id"))));
        const auto key = v.entry_key(master);
        if (op == "fingerprint") return e->fingerprint(master, *key);
        // A password that does not decrypt gives nullopt, printed as null, and the run goes on. A
        // missing entry, by contrast, ends it.
        auto plain = e->decrypt_password(*key);
        return plain ? std::optional<std::string>(std::string(plain->view())) : std::nullopt;
    }
    die("unknown operation " + op);
}

// tree; stdin: master key hex, then the vault JSON, then a JSON array of operations, one line each.
// Prints {"results":[...],"effective_vault_id":...,"vault":{...}}; the first failing operation
// prints its error text instead.
int cmd_tree(const Args&) {
    auto lines = read_stdin_lines();
    if (lines.size() < 3) die("expected the master key, the vault and the operations on standard input");
    const auto raw_key = key_from_hex(lines[0].view());
    const hardening::SharedKey master = hardening::locked_key_from_bytes(raw_key);
    auto parsed = storage::parse_vault(lines[1].span());
    if (!parsed.has_value()) die_json(parsed.error());
    vault::Vault v = std::move(parsed).value();
    auto ops = json::parse(lines[2].span());
    if (!ops.has_value()) die_json(ops.error());
    if (!ops->is_array()) die("the operations are a JSON array");
    std::vector<std::optional<std::string>> results;
    // The steps hold references into this parsed array, so `ops` has to stay alive for the whole
    // loop. Nothing is printed until the loop is over, so a failing operation leaves no partial
    // JSON.
    for (const json::Value& op : ops->get_ref<const json::Value::array_t&>()) {
        if (!op.is_object()) die("each operation is a JSON object");
        // The operation finishes before its result is appended. While operation 2 runs the list
        // has two elements: "$0" and "$1" can resolve, but "$2" would refer to itself and is
        // rejected.
        results.push_back(apply_tree_op(v, TreeStep{op, results}, *master));
    }
    json::Writer w;
    w.begin_object();
    w.key("results");
    w.begin_array();
    // Operations without a result are written as null, not skipped, so a position in the output
    // equals the operation's number.
    for (const auto& r : results) {
        if (r)
            w.string(*r);
        else
            w.null();
    }
    w.end_array();
    w.key("effective_vault_id");
    w.string(v.effective_vault_id().view());
    w.key("vault");
    v.serialize(w);
    w.end_object();
    auto text = std::move(w).finish();
    if (!text.has_value()) die_json(text.error());
    print_raw_line(*text);
    return 0;
}

// merge --base P --local P --remote P; stdin: master key hex. The three files hold vault JSON.
// Prints {"vault":{...},"entries_added_from_remote":N,"entries_taken_from_remote":N,
// "entries_deleted":N,"conflict_copies":N}; a refused merge prints its error text.
int cmd_merge(const Args& a) {
    // A file that cannot be read and one that does not parse end through different exits, die and
    // die_json, because their error types differ.
    auto read_vault_json = [](const std::string& path) {
        auto bytes = storage::read_vault_file(path);
        if (!bytes.has_value()) die(storage::StorageError::from(bytes.error()).fmt());
        auto v = storage::parse_vault(bytes->span());
        if (!v.has_value()) die_json(v.error());
        return std::move(v).value();
    };
    // All three files are loaded before standard input is read, so a bad path or bad JSON is
    // reported before the key is looked at.
    const vault::Vault base = read_vault_json(require(a, "base"));
    const vault::Vault local = read_vault_json(require(a, "local"));
    const vault::Vault remote = read_vault_json(require(a, "remote"));
    auto lines = read_stdin_lines();
    const hardening::SharedKey master = hardening::locked_key_from_bytes(key_from_hex(lines[0].view()));
    auto merged = merge::merge_vaults(base, local, remote, *master);
    // A refusal ends the command before the writer is created, so the output is either the error
    // text or the complete object.
    if (!merged.has_value()) die(merged.error().fmt());
    json::Writer w;
    w.begin_object();
    w.key("vault");
    merged->vault.serialize(w);
    w.key("entries_added_from_remote");
    w.number(merged->entries_added_from_remote);
    w.key("entries_taken_from_remote");
    w.number(merged->entries_taken_from_remote);
    w.key("entries_deleted");
    w.number(merged->entries_deleted);
    w.key("conflict_copies");
    w.number(merged->conflict_copies);
    w.end_object();
    auto text = std::move(w).finish();
    if (!text.has_value()) die_json(text.error());
    print_raw_line(*text);
    return 0;
}

// gen --length N [--upper] [--lower] [--digits] [--symbols]
int cmd_gen(const Args& a) {
    // A flag that is not given is passed as false; no default set of characters is chosen here.
    const SecretString p =
        generator::generate_password(require_u32(a, "length"), a.has_flag("upper"), a.has_flag("lower"),
                                     a.has_flag("digits"), a.has_flag("symbols"));
    print({{"password", std::string(p.view())}});
    return 0;
}

// strength; stdin: the passphrase (one trailing line feed is dropped).
int cmd_strength(const Args&) {
    SecretBytes pass = read_stdin();
    // The emptiness test comes first because size() - 1 would wrap around on empty input. Only one
    // line feed goes: "abc\n\n" is scored as "abc\n", and a carriage return would stay.
    if (!pass.empty() && pass[pass.size() - 1] == '\n') pass.resize(pass.size() - 1);
    print({{"score", entropy::passphrase_strength(pass.view())}});
    return 0;
}

}  // namespace

std::span<const Command> vault_commands() {
    // The table must be static, since the returned span points into it after the function has
    // ended. A new command needs a row here to be included in that span.
    static constexpr Command kCommands[] = {
        {"vault-new", with_options<cmd_vault_new>}, {"tree", with_options<cmd_tree>},
        {"merge", with_options<cmd_merge>},         {"gen", with_options<cmd_gen>},
        {"strength", with_options<cmd_strength>},
    };
    return kCommands;
}

}  // namespace tarnwick::probe
