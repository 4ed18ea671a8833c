/*
 * Keeps one boolean in the vault file's top-level JSON object, reading the file afresh on each
 * call and changing it by writing the whole document back.
 */
#include "jobs/caution_choice.h"

#include <string_view>

#include "core/paths.h"
#include "fsutil.h"
#include "json.h"
#include "storage/open.h"

namespace tarnwick::jobs {
namespace {

constexpr std::string_view kKey = "hide_portable_warning";

}  // namespace

std::optional<bool> caution_choice_in_vault_file() {
    auto bytes = storage::read_vault_file(core::local_vault_path());
    if (!bytes.has_value()) return std::nullopt;
    auto value = json::parse(bytes->span());
    if (!value.has_value() || !value->is_object()) return std::nullopt;
    const auto it = value->find(json::String(kKey));
    // The string "true" or the number 1 counts as no choice: nullopt, distinct from a stored
    // false.
    if (it == value->end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

void store_caution_choice_in_vault_file(bool hide) {
    const auto path = core::local_vault_path();
    auto bytes = storage::read_vault_file(path);
    if (!bytes.has_value()) return;
    auto value = json::parse(bytes->span());
    // Leaving before the write keeps a file that is not a JSON object as it was.
    if (!value.has_value() || !value->is_object()) return;
    (*value)[json::String(kKey)] = hide;
    auto text = json::dump(*value);
    if (!text.has_value()) return;
    (void)fsutil::write_atomic(path, text->span());
}

}  // namespace tarnwick::jobs
