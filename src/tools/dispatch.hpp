#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace tools {

// Runs the tool called name with its arguments (absent arguments read as none) and gives its
// report, or its error unchanged. Unknown names fail with `unknown tool "name"`.
[[nodiscard]] platform::Result<std::string> callTool(App& app, const platform::Context& ctx,
                                                     std::string_view name,
                                                     const platform::json::Map& args);

}  // namespace tools
