/*
 * Builds a snapshot of one project by running the to-do, message and activity tools one after the
 * other and joining their texts under a heading.
 */
#include "tools/status.hpp"

#include <fmt/format.h>

#include "tools/activity.hpp"
#include "tools/projects.hpp"
#include "tools/todos.hpp"

namespace tools {

platform::Result<std::string> toolStatus(App& app, const platform::Context& ctx, std::int64_t pid) {
  // Fetched for the heading, and first, so that an unreachable project fails before any section is
  // tried.
  auto project = getProject(app, ctx, pid);
  if (!project) return std::unexpected(project.error());
  // Drops the error of a failed section and puts an empty string in its place.
  const auto section = [](platform::Result<std::string> r) {
    return r ? std::move(*r) : std::string();
  };
  const std::string open = section(toolTodos(app, ctx, pid, false, 25));
  const std::string overdue = section(toolTodos(app, ctx, pid, true, 25));
  const std::string messages = section(toolMessages(app, ctx, pid, 5));
  const std::string activity = section(toolActivity(app, ctx, pid, 7, 15));
  // The separators are fixed, so an empty section leaves only its blank lines.
  return fmt::format("LIVE BASECAMP STATUS\nProject: {} [ID {}]\n{}\n\n{}\n\n{}\n\n{}",
                     project->Name, project->ID, open, overdue, messages, activity);
}

}  // namespace tools
