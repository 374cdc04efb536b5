/*
 * Checks that formatDuration rounds a nanosecond count to whole milliseconds and writes it in
 * hours, minutes, seconds or milliseconds.
 */
#include "web/request_log.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace {

using std::chrono::nanoseconds;

TEST(FormatDuration, RoundsToMillisecondsAndWritesUnits) {
  const struct {
    // Halves round up, and the unit follows the rounded value: 999'500'000 becomes 1000 ms and
    // prints as 1s. Hours do not roll over into days.
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {400'000, "0s"},
      {499'999, "0s"},
      {500'000, "1ms"},
      {1'500'000, "2ms"},
      {15'000'000, "15ms"},
      {999'400'000, "999ms"},
      {999'500'000, "1s"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {1'234'500'000, "1.235s"},
      {1'234'499'999, "1.234s"},
      {10'010'000'000, "10.01s"},
      {60'000'000'000, "1m0s"},
      {125'123'000'000, "2m5.123s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'661'001'000'000, "1h1m1.001s"},
      {90'061'500'000'000, "25h1m1.5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(web::formatDuration(nanoseconds(c.ns)), c.text);
  }
}

}  // namespace
