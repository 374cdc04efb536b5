#pragma once

#include <cstdint>
#include <string>

#include "app.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace tools {

// One snapshot: the project heading, then its open to-dos (25), overdue to-dos (25), recent
// messages (5) and the last 7 days of activity (15). Only a failed project fetch fails; a
// section that fails is left empty.
[[nodiscard]] platform::Result<std::string> toolStatus(App& app, const platform::Context& ctx,
                                                       std::int64_t pid);

}  // namespace tools
