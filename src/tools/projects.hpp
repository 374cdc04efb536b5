#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "tools/records.hpp"

namespace tools {

// The project with this ID; fails with "project_id is required" for 0 without a request.
[[nodiscard]] platform::Result<Project> getProject(App& app, const platform::Context& ctx,
                                                   std::int64_t id);

// The url of the first enabled dock item with this name; empty when there is none.
[[nodiscard]] std::string dockURL(const Project& p, std::string_view name);
// The ID of the first dock item with this name, enabled or not; 0 when there is none.
[[nodiscard]] std::int64_t findDockID(const Project& p, std::string_view name);

// "Projects (N):" and one entry per project whose status equals `status` (any status when it
// is empty), at most `limit` of them.
[[nodiscard]] platform::Result<std::string> toolListProjects(App& app, const platform::Context& ctx,
                                                             std::string_view status,
                                                             std::uint64_t limit);

// The projects whose lower-cased name contains the lower-cased query.
[[nodiscard]] platform::Result<std::string> toolFindProject(App& app, const platform::Context& ctx,
                                                            std::string_view q);

}  // namespace tools
