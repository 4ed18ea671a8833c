// The name of a whole JSON value (json/value.h) without nlohmann's body, for headers that only
// pass Values along: the library's definitions cost each file that includes them seconds to compile.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "json/pull.h"

namespace tarnwick::json {

// Object members are kept in ascending byte order of their keys, so text written from a Value
// lists its keys sorted.
using Value =
    nlohmann::basic_json<std::map, std::vector, String, bool, std::int64_t, std::uint64_t, double, WipingAlloc>;

}  // namespace tarnwick::json
