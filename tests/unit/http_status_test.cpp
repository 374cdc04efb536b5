/*
 * Checks against small tables of codes which HTTP statuses count as success and which phrase a
 * status has, with an empty text for codes that have none.
 */
#include "platform/http_status.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(IsSuccess, HoldsForEvery2xxCodeAndNoOther) {
  // Both edges are covered, by 199 and 300; 2000 would slip through a check of the first digit
  // alone.
  const struct {
    int code;
    bool want;
  } cases[] = {
      {200, true},  {201, true},  {204, true},  {206, true},   {299, true},
      {0, false},   {100, false}, {199, false}, {300, false},  {302, false},
      {304, false}, {404, false}, {500, false}, {-200, false}, {2000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(isSuccess(c.code), c.want);
  }
}

TEST(StatusText, GivesGoPhrasesAndNothingForUnknownCodes) {
  const struct {
    int code;
    std::string_view want;
  } cases[] = {
      {200, "OK"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {503, "Service Unavailable"},
      {299, ""},
      {0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(statusText(c.code), c.want);
  }
}

}  // namespace
}  // namespace platform
