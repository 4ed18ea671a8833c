// Dialogs drawn over any screen. The password generator answers 0 while it stays open, 1 when the
// user chose to use the password (also Enter) and 2 when the user closed it (also Escape); it
// never closes itself.
#pragma once

#include "views/vault_modal.h"

namespace tarnwick::components::dialogs {

int show_password_generator(views::vault::PasswordGeneratorState& state);

}  // namespace tarnwick::components::dialogs
