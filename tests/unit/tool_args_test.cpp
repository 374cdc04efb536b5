#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "tools/args.hpp"

namespace tools {
namespace {

using platform::json::Map;
using platform::json::Value;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The arguments as the endpoint decodes them from a request: numbers keep their literal.
Map argsFrom(std::string_view json) {
  Map m;
  const auto v = platform::json::parse(json);
  EXPECT_TRUE(v) << json;
  if (v) {
    EXPECT_TRUE(platform::json::decode(*v, m)) << json;
  }
  return m;
}

// One value under "v", built in memory rather than read from JSON.
Map argsWith(Value v) {
  Map m;
  m.emplace();
  (*m)["v"] = std::move(v);
  return m;
}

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
    const Map m = c.json.empty() ? Map() : argsFrom(c.json);
    EXPECT_EQ(strArg(m, "v", "dflt"), c.want);
  }
}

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
    EXPECT_EQ(int64Arg(m, "v", 42), c.want);
  }
}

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
    const Map m = argsWith(c.v);
    EXPECT_EQ(intArg(m, "v", 42), c.want);
    EXPECT_EQ(int64Arg(m, "v", 42), c.want);
  }
}

}  // namespace
}  // namespace tools
