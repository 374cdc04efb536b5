/*
 * Checks RFC 3339 parsing, UTC formatting, today's local date and calendar-day subtraction. Tables
 * of literal values pin parsing and formatting first, and a round trip over years 0 to 9999 ties
 * the two together. The later tests lean on both: at() turns literals into instants, and
 * formatRFC3339UTC() supplies the expected local date. Where the result depends on the time zone,
 * a LocalZone is constructed first and must stay in scope for the call under test.
 */
#include "platform/time.hpp"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "support/local_zone.hpp"

namespace platform {
namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;

using testsupport::kBerlin;
using testsupport::LocalZone;

// A string that does not parse records a failure but does not stop the test. The caller goes on
// with a zero Instant, so a later mismatch may be a mere consequence.
Instant at(std::string_view rfc3339) {
  const auto t = parseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? t->At : Instant{};
}

// The wanted fields stay in the written zone, while At is the moment in UTC: wall time minus
// offset. 23:30 read as UTC is 1709681400, and taking away -18000 gives 1709699400.
TEST(ParseRFC3339, ReadsFieldsAndInstant) {
  const struct {
    std::string_view in;
    DateTime want;
  } cases[] = {
      {"2024-03-05T23:30:00-05:00", {2024, 3, 5, 23, 30, 0, 0, -5 * 3600, {1709699400, 0}}},
      {"2024-03-05T10:00:00Z", {2024, 3, 5, 10, 0, 0, 0, 0, {1709632800, 0}}},
      {"2024-03-05T10:00:00.123Z",
       {2024, 3, 5, 10, 0, 0, 123'000'000, 0, {1709632800, 123'000'000}}},
      {"2024-03-05T10:00:00.000000001Z", {2024, 3, 5, 10, 0, 0, 1, 0, {1709632800, 1}}},
      // Digits past nanoseconds are dropped, not rounded.
      {"2024-03-05T10:00:00.9999999999999Z",
       {2024, 3, 5, 10, 0, 0, 999'999'999, 0, {1709632800, 999'999'999}}},
      {"2024-02-29T12:00:00+05:30", {2024, 2, 29, 12, 0, 0, 0, 19'800, {1709188200, 0}}},
      {"1970-01-01T00:00:00+01:00", {1970, 1, 1, 0, 0, 0, 0, 3600, {-3600, 0}}},
      {"2000-02-29T00:00:00Z", {2000, 2, 29, 0, 0, 0, 0, 0, {951782400, 0}}},
      {"0000-01-01T00:00:00Z", {0, 1, 1, 0, 0, 0, 0, 0, {-62167219200, 0}}},
      {"9999-12-31T23:59:59Z", {9999, 12, 31, 23, 59, 59, 0, 0, {253402300799, 0}}},
      {"2024-03-05T10:00:00+23:59", {2024, 3, 5, 10, 0, 0, 0, 86'340, {1709632800 - 86'340, 0}}},
      {"2024-03-05T10:00:00-00:00", {2024, 3, 5, 10, 0, 0, 0, 0, {1709632800, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = parseRFC3339(c.in);
    // Stops on a failed parse, because the lines below dereference got.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Year, c.want.Year);
    EXPECT_EQ(got->Month, c.want.Month);
    EXPECT_EQ(got->Day, c.want.Day);
    EXPECT_EQ(got->Hour, c.want.Hour);
    EXPECT_EQ(got->Minute, c.want.Minute);
    EXPECT_EQ(got->Second, c.want.Second);
    EXPECT_EQ(got->Nanosecond, c.want.Nanosecond);
    EXPECT_EQ(got->OffsetSeconds, c.want.OffsetSeconds);
    EXPECT_EQ(got->At.Seconds, c.want.At.Seconds);
    EXPECT_EQ(got->At.Nanos, c.want.At.Nanos);
  }
}

// Covers range as well as shape: 2024-04-31 has well-formed digits but names no day, and +24:00 is
// just past the +23:59 accepted above.
TEST(ParseRFC3339, RejectsEverythingElse) {
  for (const std::string_view in : {
           "",
           "2024-03-05",
           "yesterday",
           "2024-03-05T10:00:00",    // no zone
           "2024-03-05t10:00:00Z",   // lower-case t
           "2024-03-05T10:00:00z",   // lower-case z
           "2024-03-05 10:00:00Z",   // blank instead of T
           "2024-03-05T10:00:00Z ",  // trailing blank
           " 2024-03-05T10:00:00Z",  // leading blank
           "2024-03-05T10:00:00ZZ",
           "2024-03-05T10:00:60Z",  // leap second
           "2024-03-05T24:00:00Z",
           "2024-03-05T10:60:00Z",
           "2024-13-05T10:00:00Z",
           "2024-00-05T10:00:00Z",
           "2024-03-00T10:00:00Z",
           "2024-03-32T10:00:00Z",
           "2024-04-31T10:00:00Z",
           "2024-02-30T10:00:00Z",
           "2023-02-29T10:00:00Z",  // not a leap year
           "1900-02-29T10:00:00Z",  // century, not a leap year
           "2024-3-05T10:00:00Z",
           "20240-03-05T10:00:00Z",
           "-024-03-05T10:00:00Z",
           "+024-03-05T10:00:00Z",
           "2024-03-05T1:00:00Z",
           "2024-03-05T10:00:00.Z",   // fraction without digits
           "2024-03-05T10:00:00,5Z",  // comma fraction
           "2024-03-05T10:00:00.5",
           "2024-03-05T10:00:00.5x",
           "2024-03-05T10:00:00+0500",
           "2024-03-05T10:00:00+05",
           "2024-03-05T10:00:00+05:00:00",
           "2024-03-05T10:00:00+24:00",
           "2024-03-05T10:00:00+05:60",
           "2024-03-05T10:00:00 +05:00",
           "2024-03-05T10:00:00+5:00",
           "2024-03-05T10:00:00+-5:00",
           "2024-03-05T10:00:00UTC",
           "2024-03-05T10:0a:00Z",
           "２０２４-03-05T10:00:00Z",  // non-ASCII digits
       }) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(parseRFC3339(in).has_value());
  }
}

TEST(ParseRFC3339, OrdersInstantsByMomentNotByText) {
  // 09:00 at -05:00 is later than 10:00 in UTC.
  EXPECT_LT(at("2024-03-05T10:00:00Z"), at("2024-03-05T09:00:00-05:00"));
  EXPECT_LT(at("2024-03-05T10:00:00Z"), at("2024-03-05T10:00:00.000000001Z"));
  // at() drops the written offset, so one moment written in two zones compares equal.
  EXPECT_EQ(at("2024-03-05T10:00:00Z"), at("2024-03-05T11:00:00+01:00"));
}

// Negative times must round down: -1 is the last second of 1969. 4107542400 is 59 days after
// 2100-01-01 and lands on 1 March because 2100 is no leap year, whereas 59 days after 2000-01-01
// is 29 February.
TEST(FormatRFC3339UTC, WritesUtcTimes) {
  const struct {
    std::time_t in;
    std::string_view want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1750239000, "2025-06-18T09:30:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {951782400 - 1, "2000-02-28T23:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatRFC3339UTC(c.in), c.want);
  }
}

// The step is 29 * 86,400 + 12,345 = 2,517,945 seconds, so about 125,000 moments are tried, and
// ASSERT stops at the first bad one. Errors that cancel out between formatting and parsing would
// pass here, so the literal tables above are still needed.
TEST(FormatRFC3339UTC, RoundTripsThroughParsingAcrossTheCalendar) {
  // A step that is not a whole number of days visits every time of day and every date shape.
  for (std::int64_t t = -62167219200; t <= 253402300799; t += 29 * kDay + 12'345) {
    const std::string text = formatRFC3339UTC(static_cast<std::time_t>(t));
    const auto parsed = parseRFC3339(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    ASSERT_EQ(parsed->At.Seconds, t) << text;
  }
}

// POSIX zone strings count westward, so <+14>-14 is 14 hours ahead of UTC. Adding that offset to
// UTC seconds and formatting as UTC spells the local wall time, whose first 10 characters are the
// date.
TEST(SystemClock, TodayIsTheDateInTheLocalZone) {
  const struct {
    const char* tz;
    std::int64_t offset;
  } zones[] = {{"UTC0", 0}, {"<+14>-14", 14 * kHour}, {"<-12>+12", -12 * kHour}};
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone.tz);
    const LocalZone local(zone.tz);
    const std::time_t before = std::time(nullptr);
    const std::string today = systemClock().todayLocal();
    const std::time_t after = std::time(nullptr);
    const std::string first = formatRFC3339UTC(before + zone.offset).substr(0, 10);
    const std::string last = formatRFC3339UTC(after + zone.offset).substr(0, 10);
    // Midnight may pass between the two clock readings, so either date is right.
    EXPECT_TRUE(today == first || today == last) << today;
  }
}

// In the spring case noon at +02:00 is 10:00 UTC and noon the day before is 11:00 UTC; subtracting
// 86,400 seconds would give 11:00 local time instead. A negative count moves forward.
TEST(LocalDaysBefore, MovesBackCalendarDaysKeepingWallClockTime) {
  const struct {
    const char* tz;
    std::string_view now;
    std::int64_t days;
    std::string_view want;
  } cases[] = {
      {"UTC0", "2024-03-05T12:00:00Z", 7, "2024-02-27T12:00:00Z"},
      {"UTC0", "2024-03-05T12:00:00Z", 0, "2024-03-05T12:00:00Z"},
      {"UTC0", "2024-03-05T12:00:00Z", -1, "2024-03-06T12:00:00Z"},
      {"UTC0", "2024-03-01T00:00:00Z", 1, "2024-02-29T00:00:00Z"},
      {"UTC0", "2024-03-01T00:00:00Z", 366, "2023-03-01T00:00:00Z"},
      {"<+14>-14", "2024-03-05T12:00:00Z", 1, "2024-03-04T12:00:00Z"},
      // Across the spring change the day back is 23 hours long...
      {kBerlin, "2024-03-31T12:00:00+02:00", 1, "2024-03-30T12:00:00+01:00"},
      // ...and across the autumn change 25 hours.
      {kBerlin, "2024-10-27T12:00:00+01:00", 1, "2024-10-26T12:00:00+02:00"},
      {kBerlin, "2024-10-27T12:00:00+01:00", 7, "2024-10-20T12:00:00+02:00"},
      {kBerlin, "2024-07-01T09:15:00+02:00", 365, "2023-07-02T09:15:00+02:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::string(c.now) + " " + std::to_string(c.days));
    const LocalZone local(c.tz);
    // The table holds whole seconds; the fraction added here must come through unchanged.
    const Instant now{at(c.now).Seconds, 123'456'789};
    const Instant got = localDaysBefore(now, c.days);
    EXPECT_EQ(got.Seconds, at(c.want).Seconds);
    EXPECT_EQ(got.Nanos, 123'456'789);
  }
}

// 3,999,999 days are about 10,950 years, so even the smallest counts here leave the years 0 to
// 9999. INT64_MIN has no positive counterpart in 64 bits, so code that simply negated it would
// overflow.
TEST(LocalDaysBefore, SaturatesForAnyNumberOfDays) {
  const LocalZone local(kBerlin);
  const Instant now = at("2024-03-05T12:00:00Z");
  // A positive offset makes a moment earlier and a negative one later, so 23:59 pushes both bounds
  // as far out as parseable text can reach.
  const Instant earliestParsed = at("0000-01-01T00:00:00+23:59");
  const Instant latestParsed = at("9999-12-31T23:59:59-23:59");
  for (const std::int64_t days : {INT64_MAX, INT64_MAX - 1, std::int64_t{1} << 40,
                                  std::int64_t{4'000'001}, std::int64_t{3'999'999}}) {
    SCOPED_TRACE(days);
    EXPECT_LT(localDaysBefore(now, days), earliestParsed);
  }
  for (const std::int64_t days : {INT64_MIN, INT64_MIN + 1, -(std::int64_t{1} << 40),
                                  std::int64_t{-4'000'001}, std::int64_t{-3'999'999}}) {
    SCOPED_TRACE(days);
    EXPECT_GT(localDaysBefore(now, days), latestParsed);
  }
  EXPECT_EQ(localDaysBefore(now, INT64_MAX), kMinInstant);
  EXPECT_EQ(localDaysBefore(now, INT64_MIN), kMaxInstant);
}

// In UTC0 a calendar day is 86,400 seconds, so the cutoff must lie between the two clock readings
// less 172,800.
TEST(SystemClock, ActivityCutoffStartsFromTheCurrentTime) {
  const LocalZone local("UTC0");
  const std::time_t before = std::time(nullptr);
  const Instant cutoff = localDaysBefore(systemClock().now(), 2);
  const std::time_t after = std::time(nullptr);
  EXPECT_GE(cutoff.Seconds, before - 2 * kDay);
  EXPECT_LE(cutoff.Seconds, after - 2 * kDay);
}

}  // namespace
}  // namespace platform
