#include "mcp/catalogue.hpp"

#include <utility>

namespace mcp {
namespace {

using platform::json::Array;
using platform::json::Members;
using platform::json::Value;

Value integerProperty(std::int64_t def, std::int64_t min, std::int64_t max) {
  return Members{{"type", "integer"}, {"default", def}, {"minimum", min}, {"maximum", max}};
}

Value projectID() { return Members{{"type", "integer"}}; }

Value schema(Members properties, const char* required = nullptr) {
  Members s{
      {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (required != nullptr) s.push_back({"required", Array{Value(required)}});
  return s;
}

Value annotations() {
  return Members{{"readOnlyHint", true},
                 {"destructiveHint", false},
                 {"idempotentHint", true},
                 {"openWorldHint", false}};
}

}  // namespace

std::vector<Tool> tools() {
  std::vector<Tool> list;
  list.push_back({"basecamp_list_projects", "List visible Basecamp projects. Read-only.",
                  schema({{"status", Members{{"type", "string"},
                                             {"enum", Array{"active", "archived", "trashed"}},
                                             {"default", "active"}}},
                          {"limit", integerProperty(50, 1, 100)}}),
                  annotations()});
  list.push_back(
      {"basecamp_find_project", "Find Basecamp projects by partial name. Read-only.",
       schema({{"query", Members{{"type", "string"}, {"description", "Partial project name"}}}},
              "query"),
       annotations()});
  list.push_back(
      {"basecamp_get_open_todos",
       "Get incomplete to-dos for a project, including assignees and due dates. "
       "Read-only.",
       schema({{"project_id", projectID()}, {"limit", integerProperty(100, 1, 200)}}, "project_id"),
       annotations()});
  list.push_back({"basecamp_get_overdue_todos",
                  "Get incomplete project to-dos whose due date is before today. Read-only.",
                  schema({{"project_id", projectID()}}, "project_id"), annotations()});
  list.push_back(
      {"basecamp_get_recent_messages", "Get recent message-board posts for a project. Read-only.",
       schema({{"project_id", projectID()}, {"limit", integerProperty(10, 1, 50)}}, "project_id"),
       annotations()});
  list.push_back({"basecamp_get_recent_activity",
                  "Get recent activity events for a project. Read-only.",
                  schema({{"project_id", projectID()},
                          {"days", integerProperty(7, 1, 90)},
                          {"limit", integerProperty(50, 1, 100)}},
                         "project_id"),
                  annotations()});
  list.push_back({"basecamp_project_status",
                  "Produce a compact live status snapshot: open/overdue to-dos, recent messages, "
                  "and recent activity. Read-only.",
                  schema({{"project_id", projectID()}}, "project_id"), annotations()});
  return list;
}

void writeJson(platform::json::Writer& w, const Tool& t) {
  w.beginObject();
  w.key("name");
  w.string(t.Name);
  w.key("description");
  w.string(t.Description);
  w.key("inputSchema");
  w.value(t.InputSchema);
  if (t.Annotations.isObject() && !t.Annotations.asObject().empty()) {
    w.key("annotations");
    w.value(t.Annotations);
  }
  w.endObject();
}

const std::string& encodedTools() {
  static const std::string encoded = [] {
    std::string out;
    platform::json::Writer w(out);
    w.beginArray();
    for (const Tool& t : tools()) writeJson(w, t);
    w.endArray();
    return out;
  }();
  return encoded;
}

}  // namespace mcp
