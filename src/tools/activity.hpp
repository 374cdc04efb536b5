#pragma once

#include <cstdint>
#include <string>

#include "app.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace tools {

// The newest posts of the project's message board (by their created_at text), at most `limit`.
// A project without an enabled board gives "No message board enabled for this project.".
[[nodiscard]] platform::Result<std::string> toolMessages(App& app, const platform::Context& ctx,
                                                         std::int64_t pid, std::uint64_t limit);

// The project's timeline events of the last `days` days (local calendar), in the API's order,
// at most `limit`, each with its excerpt cleaned of HTML and credentials when it adds to the
// title.
[[nodiscard]] platform::Result<std::string> toolActivity(App& app, const platform::Context& ctx,
                                                         std::int64_t pid, std::int64_t days,
                                                         std::uint64_t limit);

}  // namespace tools
