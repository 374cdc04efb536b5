#include "tools/dispatch.hpp"

#include <algorithm>

#include "platform/unicode.hpp"
#include "tools/activity.hpp"
#include "tools/args.hpp"
#include "tools/projects.hpp"
#include "tools/status.hpp"
#include "tools/todos.hpp"

namespace tools {
namespace {

// A negative limit lists nothing, as a limit of 0 does.
std::int64_t limitArg(const platform::json::Map& args, std::int64_t fallback) {
  return std::max<std::int64_t>(0, intArg(args, "limit", fallback));
}

}  // namespace

platform::Result<std::string> callTool(App& app, const platform::Context& ctx,
                                       std::string_view name, const platform::json::Map& args) {
  if (name == "basecamp_list_projects") {
    return toolListProjects(app, ctx, strArg(args, "status", "active"), limitArg(args, 50));
  }
  if (name == "basecamp_find_project") {
    return toolFindProject(app, ctx, strArg(args, "query", ""));
  }
  if (name == "basecamp_get_open_todos") {
    return toolTodos(app, ctx, int64Arg(args, "project_id", 0), false, limitArg(args, 100));
  }
  if (name == "basecamp_get_overdue_todos") {
    return toolTodos(app, ctx, int64Arg(args, "project_id", 0), true, 200);
  }
  if (name == "basecamp_get_recent_messages") {
    return toolMessages(app, ctx, int64Arg(args, "project_id", 0), limitArg(args, 10));
  }
  if (name == "basecamp_get_recent_activity") {
    return toolActivity(app, ctx, int64Arg(args, "project_id", 0), intArg(args, "days", 7),
                        limitArg(args, 50));
  }
  if (name == "basecamp_project_status") {
    return toolStatus(app, ctx, int64Arg(args, "project_id", 0));
  }
  return platform::fail("unknown tool " + platform::quote(name));
}

}  // namespace tools
