/*
 * Checks how tool arguments turn into strings and integers, first through strArg and intArg with a
 * default given in the call, then through Args, which takes the default from the tool's own row.
 * Each test walks a table of cases, and those written as JSON go through argsFrom into a Map
 * before the reader under test sees them. An empty JSON text in a case stands for a Map without an
 * object and bypasses the parser. The loops check with EXPECT, so one failing case does not hide
 * the later ones, and SCOPED_TRACE tells which case failed.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "tools/args.hpp"
#include "tools/table.hpp"

namespace tools {
namespace {

using platform::json::Map;
using platform::json::Value;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The arguments as the endpoint decodes them from a request: numbers keep their literal.
Map argsFrom(std::string_view json) {
  // Stays without an object if parsing fails, so the caller then gets an absent map along with the
  // recorded failure.
  Map m;
  const auto v = platform::json::parse(json);
  EXPECT_TRUE(v) << json;
  // EXPECT_TRUE records a failure and carries on, so v is tested again before it is dereferenced.
  // ASSERT_TRUE is no option here, because it leaves with a plain return and this function returns
  // a Map.
  if (v) {
    EXPECT_TRUE(platform::json::decode(*v, m)) << json;
  }
  return m;
}

// One value under "v", built in memory rather than read from JSON.
Map argsWith(Value v) {
  Map m;
  // A default Map holds no object at all, which differs from holding an empty one. The object has
  // to be created before the next line can store into it.
  m.emplace();
  (*m)["v"] = std::move(v);
  return m;
}

// The default is not empty, so a given "" that is kept can be told from a fallback. Numbers and
// booleans are not turned into text, key case matters, and the last of two equal keys wins.
TEST(StrArg, TakesOnlyStringsAndOtherwiseTheDefault) {
  const struct {
    std::string_view json;  // the arguments object; "" for an absent map
    std::string want;
  } cases[] = {
      {"", "dflt"},
      {"{}", "dflt"},
      {R"({"other":"x"})", "dflt"},
      {R"({"v":null})", "dflt"},
      {R"({"v":"archived"})", "archived"},
      {R"({"v":""})", ""},
      {R"({"v":"  padded "})", "  padded "},
      {R"({"v":"123"})", "123"},
      {R"({"v":123})", "dflt"},
      {R"({"v":0})", "dflt"},
      {R"({"v":true})", "dflt"},
      {R"({"v":false})", "dflt"},
      {R"({"v":["a"]})", "dflt"},
      {R"({"v":{"a":"b"}})", "dflt"},
      {R"({"V":"upper-case key"})", "dflt"},
      {R"({"v":"first","v":"last"})", "last"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // An empty text is not valid JSON and would fail inside argsFrom, so it is mapped to an absent
    // object here.
    const Map m = c.json.empty() ? Map() : argsFrom(c.json);
    EXPECT_EQ(strArg(m, "v", "dflt"), c.want);
  }
}

// No numeric case expects 42, so that result can only mean the default was taken: -0.5 must give
// 0, while the string "12" must give 42. 9007199254740993 is 2^53 + 1, which a double would round
// to 9007199254740992, so a detour through floating point shows up as a difference of one.
TEST(IntArg, TruncatesNumbersTowardZeroAndFallsBackForEverythingElse) {
  const struct {
    std::string_view json;
    std::int64_t want;
  } cases[] = {
      {"", 42},
      {"{}", 42},
      {R"({"other":7})", 42},
      {R"({"v":null})", 42},
      {R"({"v":5})", 5},
      {R"({"v":0})", 0},
      {R"({"v":-0})", 0},
      {R"({"v":-7})", -7},
      {R"({"v":2.9})", 2},
      {R"({"v":-2.9})", -2},
      {R"({"v":0.5})", 0},
      {R"({"v":-0.5})", 0},
      {R"({"v":123.9})", 123},
      {R"({"v":2.0})", 2},
      {R"({"v":1e3})", 1000},
      {R"({"v":1E-3})", 0},
      {R"({"v":3300417852})", 3300417852},
      // Integers beyond 2^53 are read exactly, not through a double.
      {R"({"v":9007199254740993})", 9007199254740993},
      {R"({"v":-9007199254740993})", -9007199254740993},
      {R"({"v":9223372036854775807})", kMax},
      {R"({"v":-9223372036854775808})", kMin},
      // Outside the signed 64-bit range the value saturates.
      {R"({"v":9223372036854775808})", kMax},
      {R"({"v":-9223372036854775809})", kMin},
      {R"({"v":1e300})", kMax},
      {R"({"v":-1e300})", kMin},
      {R"({"v":1e400})", kMax},
      {R"({"v":-1e400})", kMin},
      {R"({"v":1e-400})", 0},
      // A string holding digits is no number.
      {R"({"v":"12"})", 42},
      {R"({"v":""})", 42},
      {R"({"v":true})", 42},
      {R"({"v":false})", 42},
      {R"({"v":[1]})", 42},
      {R"({"v":{"n":1}})", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Map m = c.json.empty() ? Map() : argsFrom(c.json);
    EXPECT_EQ(intArg(m, "v", 42), c.want);
  }
}

// These values never were JSON text, so they reach intArg as a plain integer or double instead of
// a literal. Infinities saturate like numbers that are too large, but NaN has no nearest end of
// the range and takes the default.
TEST(IntArg, ReadsNumbersBuiltInMemory) {
  const struct {
    const char* name;
    Value v;
    std::int64_t want;
  } cases[] = {
      {"integer", Value(std::int64_t{9007199254740993}), 9007199254740993},
      {"largest integer", Value(kMax), kMax},
      {"smallest integer", Value(kMin), kMin},
      {"double", Value(-2.9), -2},
      {"infinity", Value(std::numeric_limits<double>::infinity()), kMax},
      {"minus infinity", Value(-std::numeric_limits<double>::infinity()), kMin},
      // No JSON text gives NaN, but a value built in memory can hold one; it has no integer.
      {"NaN", Value(std::numeric_limits<double>::quiet_NaN()), 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the value is copied into the parameter of argsWith, which then moves
    // its own copy into the map.
    const Map m = argsWith(c.v);
    EXPECT_EQ(intArg(m, "v", 42), c.want);
  }
}

// The rows cover text and integer arguments both with a default (status, limit, days) and without
// one (query, project_id). The cases below depend on these defaults, so changing 50, 7 or "active"
// means changing the expected values too.
Tool sampleTool() {
  Tool t;
  t.name = "sample";
  Param status;
  status.name = "status";
  status.textDefault = "active";
  Param query;
  query.name = "query";
  query.required = true;
  Param limit;
  limit.name = "limit";
  limit.type = ArgType::kInteger;
  limit.intDefault = 50;
  Param days;
  days.name = "days";
  days.type = ArgType::kInteger;
  days.intDefault = 7;
  Param id;
  id.name = "project_id";
  id.type = ArgType::kInteger;
  id.required = true;
  t.params = {status, query, limit, days, id};
  return t;
}

TEST(ToolArgs, ReadEachArgumentWithTheDefaultOfItsRow) {
  // Selects the Args method a case calls. The same argument can be read in two ways: limit as -4
  // is "-4" through integer() but "0" through count().
  enum class Read : std::uint8_t { kText, kInteger, kCount };
  const struct {
    std::string_view json;  // "" for an absent map
    Read read;
    std::string_view name;
    // Integers are compared in their decimal form, so one column serves all three reads.
    std::string want;
  } cases[] = {
      {"", Read::kText, "status", "active"},
      {"{}", Read::kText, "status", "active"},
      {R"({"status":7})", Read::kText, "status", "active"},
      {R"({"status":""})", Read::kText, "status", ""},
      {R"({"status":"archived"})", Read::kText, "status", "archived"},
      // Without a default of its own an argument reads as "" or 0.
      {"{}", Read::kText, "query", ""},
      {R"({"query":"harbor"})", Read::kText, "query", "harbor"},
      {"{}", Read::kInteger, "project_id", "0"},
      {R"({"project_id":3300417852})", Read::kInteger, "project_id", "3300417852"},
      {R"({"project_id":"3300417852"})", Read::kInteger, "project_id", "0"},
      {"", Read::kCount, "limit", "50"},
      {R"({"limit":null})", Read::kCount, "limit", "50"},
      {R"({"limit":"3"})", Read::kCount, "limit", "50"},
      {R"({"limit":2.9})", Read::kCount, "limit", "2"},
      {R"({"limit":1e300})", Read::kCount, "limit", std::to_string(kMax)},
      // A negative count lists nothing; a negative number of days is kept as it is.
      {R"({"limit":-4})", Read::kCount, "limit", "0"},
      {R"({"limit":-1e300})", Read::kCount, "limit", "0"},
      {R"({"limit":-4})", Read::kInteger, "limit", "-4"},
      {"{}", Read::kInteger, "days", "7"},
      {R"({"days":-1})", Read::kInteger, "days", "-1"},
      {R"({"days":-1e300})", Read::kInteger, "days", "-9223372036854775808"},
      {R"({"days":-1})", Read::kCount, "days", "0"},
      // A name the row does not declare has no default, whatever the arguments hold.
      {R"({"other":"x"})", Read::kText, "other", "x"},
      {"{}", Read::kText, "other", ""},
      {"{}", Read::kInteger, "other", "0"},
  };
  const Tool t = sampleTool();
  for (const auto& c : cases) {
    // The JSON text alone would not identify a case, since "{}" recurs with several names.
    SCOPED_TRACE(fmt::format("{} {}", c.json, c.name));
    const Map m = c.json.empty() ? Map() : argsFrom(c.json);
    // Both t and m are named objects that outlive a, so the test holds whether or not Args keeps
    // references to them.
    const Args a(t, m);
    switch (c.read) {
      case Read::kText:
        EXPECT_EQ(a.text(c.name), c.want);
        break;
      case Read::kInteger:
        EXPECT_EQ(std::to_string(a.integer(c.name)), c.want);
        break;
      case Read::kCount:
        EXPECT_EQ(std::to_string(a.count(c.name)), c.want);
        break;
    }
  }
}

}  // namespace
}  // namespace tools
