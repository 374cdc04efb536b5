#pragma once

#include <string>

namespace mcp {

// The rows of tools::table() as tools/list shows them, in its order, encoded as JSON once; the
// catalogue never changes while the process runs.
[[nodiscard]] const std::string& encodedTools();

}  // namespace mcp
