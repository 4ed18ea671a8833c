// The hooks of the program a user runs: none. Linked into tarnwick instead of test_hooks.cpp, so
// that this program reads no test variable and writes nothing a test could ask for.
#include "app/test_hooks.h"

namespace tarnwick::app::test_hooks {

void at_start() {}

std::optional<Result<void, std::string>> take_over(const Shell& /*shell*/) { return std::nullopt; }

void after_frame(const FrameFacts& /*facts*/) {}

}  // namespace tarnwick::app::test_hooks
