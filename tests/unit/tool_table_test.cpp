/*
 * Checks the catalogue returned by table() against its own rules and against the README. One test
 * walks the rows for unique names, a handler and parameter fields that fit their type. The other
 * renders the README's Markdown table and table() into lines of the same form and compares the two
 * lists whole, so the order of tools and arguments counts too. Changing a tool's name, arguments,
 * required flags or defaults therefore needs the same change in the README.
 */
#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "support/temp_dir.hpp"
#include "tools/table.hpp"

namespace tools {
namespace {

// What a reader of the catalogue relies on: one row per name, each runnable, and defaults that
// the row's own bounds and choices admit.
TEST(ToolTable, EveryRowIsWhole) {
  std::set<std::string, std::less<>> names;
  for (const Tool& t : table()) {
    SCOPED_TRACE(t.name);
    // insert() reports false in second when the name is already in the set.
    EXPECT_TRUE(names.insert(t.name).second) << "named twice";
    EXPECT_TRUE(t.name.starts_with("basecamp_"));
    EXPECT_FALSE(t.description.empty());
    EXPECT_NE(t.handler, nullptr);
    std::set<std::string, std::less<>> params;
    for (const Param& p : t.params) {
      SCOPED_TRACE(p.name);
      EXPECT_TRUE(params.insert(p.name).second) << "declared twice";
      // The optionals are tested for presence, not value, so a default of 0 or "" counts as a
      // default too.
      EXPECT_FALSE(p.required && (p.textDefault || p.intDefault)) << "required with a default";
      if (p.type == ArgType::kString) {
        EXPECT_FALSE(p.intDefault || p.minimum || p.maximum) << "a number's fields on a string";
        // An empty list of choices leaves the text free, so there is nothing to compare the
        // default with.
        if (p.textDefault && !p.choices.empty()) {
          EXPECT_NE(std::ranges::find(p.choices, *p.textDefault), p.choices.end());
        }
      } else {
        EXPECT_FALSE(p.textDefault || !p.choices.empty()) << "a string's fields on a number";
        // Bounds are inclusive, so a default equal to the minimum passes. Both optionals must be
        // set before either is dereferenced.
        if (p.intDefault && p.minimum) {
          EXPECT_GE(*p.intDefault, *p.minimum);
        }
        if (p.intDefault && p.maximum) {
          EXPECT_LE(*p.intDefault, *p.maximum);
        }
      }
    }
  }
  EXPECT_EQ(names.size(), table().size());
  // An empty catalogue would pass the loop above without a single check.
  EXPECT_FALSE(names.empty());
}

// The README's tool table, one line per tool: `name: arg (note), arg`, where the note is the
// default as JSON writes it or "required".
std::vector<std::string> readmeTools(const std::string& readme) {
  std::vector<std::string> rows;
  const auto section = readme.find("\n## The tools\n");
  if (section == std::string::npos) throw std::runtime_error("README has no tools section");
  // Starting one character later steps over the newline that opens this heading; from section
  // itself the search would find the same heading again.
  const auto end = readme.find("\n## ", section + 1);
  std::string_view text(readme);
  text = text.substr(section, end == std::string::npos ? std::string::npos : end - section);
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // Only rows whose first cell opens with a backquote name a tool; this drops the header, the
    // rule below it and any prose.
    if (!line.starts_with("| `")) continue;
    // | `tool` | `arg` (note; more), `arg` | report |
    const auto nameEnd = line.find('`', 3);
    std::string row(line.substr(3, nameEnd - 3));
    row += ":";
    // For "| `t` | `a` (5; max 9), `b` | r |" nameEnd is 4 and argsStart 7, and the finished row
    // is "t: a (5), b". The cell ends at the next bar, so no argument or note may contain one.
    const auto argsStart = line.find('|', nameEnd) + 1;
    const std::string_view args = line.substr(argsStart, line.find('|', argsStart) - argsStart);
    const char* sep = " ";
    // i stands on the opening backquote of an argument. Backquotes must come in pairs around names
    // only, as one inside a note would be read as the next argument.
    for (std::size_t i = args.find('`'); i != std::string_view::npos;) {
      const auto close = args.find('`', i + 1);
      row += sep;
      row += args.substr(i + 1, close - i - 1);
      sep = ", ";
      const auto next = args.find('`', close + 1);
      const auto open = args.find('(', close);
      // A parenthesis belongs to this argument only if it comes before the next one. npos is the
      // largest value, so a missing parenthesis never passes, and after the last argument any
      // parenthesis does.
      if (open < next) {
        const std::string_view note =
            args.substr(open + 1, args.find_first_of(";)", open) - open - 1);
        row += fmt::format(" ({})", note);
      }
      i = next;
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> tableTools() {
  std::vector<std::string> rows;
  for (const Tool& t : table()) {
    std::string row = t.name + ":";
    const char* sep = " ";
    for (const Param& p : t.params) {
      row += sep + p.name;
      sep = ", ";
      if (p.required) row += " (required)";
      // The quotes set a text default apart from a number: "7" against 7.
      if (p.textDefault) row += fmt::format(R"( ("{}"))", *p.textDefault);
      if (p.intDefault) row += fmt::format(" ({})", *p.intDefault);
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(ToolTable, TheReadmeListsEveryToolWithItsArgumentsAndDefaults) {
  const auto readme = testsupport::readFile(QUILLMERE_README);
  ASSERT_TRUE(readme) << QUILLMERE_README;
  const std::vector<std::string> want = tableTools();
  ASSERT_EQ(want.size(), table().size());
  EXPECT_EQ(readmeTools(*readme), want);
}

}  // namespace
}  // namespace tools
