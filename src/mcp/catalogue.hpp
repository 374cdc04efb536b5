#pragma once

#include <string>
#include <vector>

#include "platform/json.hpp"

namespace mcp {

// One catalogue entry, as tools/list shows it.
struct Tool {
  std::string Name;
  std::string Description;
  platform::json::Value InputSchema;  // a map
  platform::json::Value Annotations;  // a map; left out when empty
};

// The rows of tools::table() as tools/list shows them, in its order, built afresh on every call.
[[nodiscard]] std::vector<Tool> tools();

// The list of tools() encoded as JSON once; the catalogue never changes while the process runs.
[[nodiscard]] const std::string& encodedTools();

void writeJson(platform::json::Writer& w, const Tool& t);

}  // namespace mcp
