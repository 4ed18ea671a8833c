// The Drive client's name for its token store, which lives with the token cache file it persists
// to (drive/token_cache.h), and the scope list type the client passes it.
#pragma once

#include <string>
#include <vector>

#include "drive/token_cache.h"

namespace tarnwick::drive {

using ScopeList = std::vector<std::string>;

}  // namespace tarnwick::drive
