/*
 * Finds a tool by its exact, case-sensitive name and runs its handler, with the given arguments
 * wrapped so that the row's defaults apply.
 */
#include "tools/dispatch.hpp"

#include "platform/escape.hpp"
#include "tools/table.hpp"

namespace tools {

platform::Result<std::string> callTool(App& app, const platform::Context& ctx,
                                       std::string_view name, const platform::json::Map& args) {
  for (const Tool& t : table()) {
    // Args only refers to the row and the map; both outlive the call.
    if (t.name == name) return t.handler(app, ctx, Args(t, args));
  }
  return platform::fail("unknown tool " + platform::goQuote(name));
}

}  // namespace tools
