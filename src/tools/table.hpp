#pragma once

// The tools, one row each: what tools/list shows of them and what runs them. Adding a tool takes
// a row here, its handler and its tests.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace tools {

enum class ArgType : std::uint8_t { kString, kInteger };

// One argument as the input schema shows it. The defaults are what the handler reads when the
// argument is missing or of another JSON type; without one that is "" or 0.
struct Param {
  std::string name;
  ArgType type = ArgType::kString;
  std::string description;           // left out when empty
  std::vector<std::string> choices;  // the schema's "enum"; left out when empty
  std::optional<std::string> textDefault;
  std::optional<std::int64_t> intDefault;
  std::optional<std::int64_t> minimum;
  std::optional<std::int64_t> maximum;
  bool required = false;
};

// The MCP behaviour hints of a tool.
struct Hints {
  bool readOnly = false;
  bool destructive = false;
  bool idempotent = false;
  bool openWorld = false;
};

struct Tool;

// A tool's arguments as its handler reads them: by the rules of tools/args.hpp, each with the
// default of its row. A name the row does not declare reads as an argument without a default.
class Args {
 public:
  Args(const Tool& tool, const platform::json::Map& given) : tool_(tool), given_(given) {}

  [[nodiscard]] std::string text(std::string_view name) const;
  // IDs included.
  [[nodiscard]] std::int64_t integer(std::string_view name) const;
  // An integer where a negative count lists nothing, as 0 does.
  [[nodiscard]] std::uint64_t count(std::string_view name) const;

 private:
  [[nodiscard]] const Param* find(std::string_view name) const;

  const Tool& tool_;
  const platform::json::Map& given_;
};

// The report of a tool, or its error unchanged.
using Handler = platform::Result<std::string> (*)(App& app, const platform::Context& ctx,
                                                  const Args& args);

struct Tool {
  std::string name;
  std::string description;
  std::vector<Param> params;  // in the order the README lists them
  Hints hints;
  Handler handler = nullptr;
};

// Every tool, in tools/list order. Built once; never changes while the process runs.
[[nodiscard]] std::span<const Tool> table();

}  // namespace tools
