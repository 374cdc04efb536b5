/*
 * Turns the tool table into the JSON array that tools/list shows. encodedTools has writeTool
 * stream each row in table order, while the nested schema and hints are first built as Value trees
 * by inputSchema, property and annotations.
 */
#include "mcp/catalogue.hpp"

#include <utility>

#include "tools/table.hpp"

namespace mcp {
namespace {

using platform::json::Array;
using platform::json::Members;
using platform::json::Value;

// Builds the schema of one parameter, leaving out keywords the row does not set. A type other than
// kInteger is shown as "string".
Value property(const tools::Param& p) {
  Members m{{"type", p.type == tools::ArgType::kInteger ? "integer" : "string"}};
  if (!p.description.empty()) m.push_back({"description", p.description});
  if (!p.choices.empty()) {
    Array choices;
    for (const std::string& c : p.choices) choices.emplace_back(c);
    m.push_back({"enum", std::move(choices)});
  }
  // These test presence, not value, so a default of 0 is still written. A row may set only one of
  // the two defaults, or the key would appear twice.
  if (p.textDefault) m.push_back({"default", *p.textDefault});
  if (p.intDefault) m.push_back({"default", *p.intDefault});
  if (p.minimum) m.push_back({"minimum", *p.minimum});
  if (p.maximum) m.push_back({"maximum", *p.maximum});
  return m;
}

Value inputSchema(const tools::Tool& t) {
  Members properties;
  Array required;
  for (const tools::Param& p : t.params) {
    properties.push_back({p.name, property(p)});
    if (p.required) required.emplace_back(p.name);
  }
  Members s{
      {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  // Left out when empty, since older JSON Schema drafts forbid an empty "required" array.
  if (!required.empty()) s.push_back({"required", std::move(required)});
  return s;
}

Value annotations(const tools::Hints& h) {
  return Members{{"readOnlyHint", h.readOnly},
                 {"destructiveHint", h.destructive},
                 {"idempotentHint", h.idempotent},
                 {"openWorldHint", h.openWorld}};
}

void writeTool(platform::json::Writer& w, const tools::Tool& t) {
  w.beginObject();
  w.key("name");
  w.string(t.name);
  w.key("description");
  w.string(t.description);
  w.key("inputSchema");
  w.value(inputSchema(t));
  w.key("annotations");
  w.value(annotations(t.hints));
  w.endObject();
}

}  // namespace

const std::string& encodedTools() {
  // The language runs this initializer once even when several threads arrive together; later calls
  // return the same string.
  static const std::string encoded = [] {
    std::string out;
    platform::json::Writer w(out);
    w.beginArray();
    for (const tools::Tool& t : tools::table()) writeTool(w, t);
    w.endArray();
    return out;
  }();
  return encoded;
}

}  // namespace mcp
