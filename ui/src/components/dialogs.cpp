#include "components/dialogs.h"

namespace tarnwick::components::dialogs {

// The generator dialog itself is not built yet: it stays "open" without drawing anything.
int show_password_generator(views::vault::PasswordGeneratorState& /*state*/) { return 0; }

}  // namespace tarnwick::components::dialogs
