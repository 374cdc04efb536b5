#include "tools/dispatch.hpp"

#include "platform/unicode.hpp"

namespace tools {

platform::Result<std::string> callTool(App& /*app*/, const platform::Context& /*ctx*/,
                                       std::string_view name, const platform::json::Map& /*args*/) {
  return platform::fail("unknown tool " + platform::quote(name));
}

}  // namespace tools
