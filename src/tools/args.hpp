#pragma once

// Reading tool arguments: a value of the right JSON type is taken as it is, anything else
// (missing, null, another type) gives the default.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace tools {

// The string under k, the empty string included; otherwise d.
[[nodiscard]] std::string strArg(const platform::json::Map& m, std::string_view k,
                                 std::string_view d);

// The number under k truncated toward zero (2.9 gives 2, -2.9 gives -2); integers beyond 2^53
// are read exactly; values outside the signed 64-bit range saturate. Otherwise (NaN included) d.
[[nodiscard]] std::int64_t intArg(const platform::json::Map& m, std::string_view k, std::int64_t d);

}  // namespace tools
