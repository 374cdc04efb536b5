/*
 * Holds the list of tools and the reading of their arguments. Small builders make the parameters
 * of each row, and each row's handler passes the arguments on to the function that does the work.
 * Handlers read through Args, which finds the parameter in the row, takes its default and leaves
 * the type rules to strArg and intArg. Required parameters have no default, so a missing one
 * arrives as an empty string or 0, which getProject and toolFindProject refuse.
 */
#include "tools/table.hpp"

#include <algorithm>
#include <utility>

#include "tools/activity.hpp"
#include "tools/args.hpp"
#include "tools/projects.hpp"
#include "tools/status.hpp"
#include "tools/todos.hpp"

namespace tools {
namespace {

using platform::Context;

// Shared by every row; a tool that changes data would need hints of its own.
constexpr Hints kReadsOnly{
    .readOnly = true, .destructive = false, .idempotent = true, .openWorld = false};

// One builder for all tools that work on a project, so the argument has the same name and type in
// each.
Param projectID() {
  Param p;
  p.name = "project_id";
  p.type = ArgType::kInteger;
  p.required = true;
  return p;
}

// The type stays the default, kString.
Param requiredText(std::string name, std::string description) {
  Param p;
  p.name = std::move(name);
  p.description = std::move(description);
  p.required = true;
  return p;
}

// def is not checked against choices here, so the row itself has to name one of them.
Param choice(std::string name, std::vector<std::string> choices, std::string def) {
  Param p;
  p.name = std::move(name);
  p.choices = std::move(choices);
  p.textDefault = std::move(def);
  return p;
}

// Args reads only def from this; min and max belong to the description of the argument.
Param integer(std::string name, std::int64_t def, std::int64_t min, std::int64_t max) {
  Param p;
  p.name = std::move(name);
  p.type = ArgType::kInteger;
  p.intDefault = def;
  p.minimum = min;
  p.maximum = max;
  return p;
}

// Overdue to-dos take no limit of their own; this many at most.
constexpr std::uint64_t kOverdueLimit = 200;

// A local static is built on the first call, once even when threads race for it, and does not
// depend on the start-up order of other globals. The handlers are lambdas without captures,
// because only those convert to the plain function pointer in Tool; whatever they need has to come
// through their parameters.
const std::vector<Tool>& rows() {
  static const std::vector<Tool> list = {
      {.name = "basecamp_list_projects",
       .description = "List visible Basecamp projects. Read-only.",
       .params = {choice("status", {"active", "archived", "trashed"}, "active"),
                  integer("limit", 50, 1, 100)},
       .hints = kReadsOnly,
       .handler =
           [](App& app, const Context& ctx, const Args& a) {
             // The temporary string from text() lives until the call returns, so passing it as a
             // view is sound. A missing status reads as "active", while an empty string that was
             // given stays empty and lists projects of any status.
             return toolListProjects(app, ctx, a.text("status"), a.count("limit"));
           }},
      {.name = "basecamp_find_project",
       .description = "Find Basecamp projects by partial name. Read-only.",
       .params = {requiredText("query", "Partial project name")},
       .hints = kReadsOnly,
       .handler = [](App& app, const Context& ctx,
                     const Args& a) { return toolFindProject(app, ctx, a.text("query")); }},
      {.name = "basecamp_get_open_todos",
       .description = "Get incomplete to-dos for a project, including assignees and due dates. "
                      "Read-only.",
       .params = {projectID(), integer("limit", 100, 1, 200)},
       .hints = kReadsOnly,
       .handler =
           [](App& app, const Context& ctx, const Args& a) {
             // The flag selects overdue to-dos only: false here, true in the next row.
             return toolTodos(app, ctx, a.integer("project_id"), false, a.count("limit"));
           }},
      {.name = "basecamp_get_overdue_todos",
       .description = "Get incomplete project to-dos whose due date is before today. Read-only.",
       .params = {projectID()},
       .hints = kReadsOnly,
       .handler =
           [](App& app, const Context& ctx, const Args& a) {
             // The cap equals the highest limit that the row for open to-dos declares.
             return toolTodos(app, ctx, a.integer("project_id"), true, kOverdueLimit);
           }},
      {.name = "basecamp_get_recent_messages",
       .description = "Get recent message-board posts for a project. Read-only.",
       .params = {projectID(), integer("limit", 10, 1, 50)},
       .hints = kReadsOnly,
       .handler =
           [](App& app, const Context& ctx, const Args& a) {
             return toolMessages(app, ctx, a.integer("project_id"), a.count("limit"));
           }},
      {.name = "basecamp_get_recent_activity",
       .description = "Get recent activity events for a project. Read-only.",
       .params = {projectID(), integer("days", 7, 1, 90), integer("limit", 50, 1, 100)},
       .hints = kReadsOnly,
       .handler =
           [](App& app, const Context& ctx, const Args& a) {
             return toolActivity(app, ctx, a.integer("project_id"), a.integer("days"),
                                 a.count("limit"));
           }},
      {.name = "basecamp_project_status",
       .description = "Produce a compact live status snapshot: open/overdue to-dos, recent "
                      "messages, and recent activity. Read-only.",
       .params = {projectID()},
       .hints = kReadsOnly,
       .handler = [](App& app, const Context& ctx,
                     const Args& a) { return toolStatus(app, ctx, a.integer("project_id")); }},
  };
  return list;
}

}  // namespace

// The span views the static list, which is never modified, so rows and pointers into them stay
// valid while the process runs.
std::span<const Tool> table() { return rows(); }

// Gives a pointer into the row's own parameters, or null for a name that the row does not declare;
// text and integer then fall back to "" or 0.
const Param* Args::find(std::string_view name) const {
  const auto it = std::ranges::find(tool_.params, name, &Param::name);
  return it == tool_.params.end() ? nullptr : &*it;
}

// The default is passed as a view into the row, and strArg copies it into the string it returns.
std::string Args::text(std::string_view name) const {
  const Param* p = find(name);
  return strArg(given_, name,
                p != nullptr && p->textDefault ? std::string_view(*p->textDefault) : "");
}

// The default counts only when the argument is missing or not a number; a 0 that was given stays
// 0.
std::int64_t Args::integer(std::string_view name) const {
  const Param* p = find(name);
  return intArg(given_, name, p != nullptr && p->intDefault ? *p->intDefault : 0);
}

std::uint64_t Args::count(std::string_view name) const {
  // The negative value has to be cut off before the cast: -1 converted directly would become
  // 18446744073709551615, in effect no limit at all.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, integer(name)));
}

}  // namespace tools
