// The portable-mode caution's "Don't display this caution again", as the vault file keeps it (the
// member "hide_portable_warning" of local_vault.enc), so that it travels with a portable vault.
#pragma once

#include <optional>

namespace tarnwick::jobs {

// The member in the vault file, when the file reads, parses as an object and holds a boolean.
std::optional<bool> caution_choice_in_vault_file();
// Sets the member to `hide`, keeping every other member; ignored on any failure.
void store_caution_choice_in_vault_file(bool hide);

}  // namespace tarnwick::jobs
