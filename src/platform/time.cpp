/*
 * Converts between calendar fields and Unix seconds. Parsing checks the text, turns its date into
 * a count of days since 1970 and subtracts the written offset; UTC formatting runs the inverse day
 * arithmetic. The two local-calendar functions go through localtime_r and mktime instead, so their
 * results depend on the process's time zone. No state is kept here between calls.
 */
#include "platform/time.hpp"

#include <climits>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/ascii.hpp"

namespace platform {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

bool isLeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm, 64-bit so that
// no year a caller can pass overflows).
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years run from March, so the leap day comes last: January and February count towards the year
  // before.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too: January of year 0 gives y = -1, era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Shifts day 0 from 0000-03-01 to 1970-01-01, which has era 4 and doe 135'080: 584'388 + 135'080
  // - 719'468 = 0.
  return era * 146'097 + doe - 719'468;
}

struct CivilDate {
  std::int64_t Year;
  int Month;
  int Day;
};

CivilDate civilFromDays(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  // Takes out the leap days before dividing. Day 1460 ends the fourth year: 1459 / 365 gives year
  // 3, where 1460 / 365 would give 4.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The value of the `count` decimal digits at s[pos], or nullopt if any is not a digit.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    // There is no bounds check: the caller makes sure that pos + count lies within s.
    if (!ascii::isDigit(s[i])) return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<DateTime> parseRFC3339(std::string_view s) {
  // "YYYY-MM-DDThh:mm:ss" plus at least "Z".
  if (s.size() < 20) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const auto year = digits(s, 0, 4);
  const auto month = digits(s, 5, 2);
  const auto day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2);
  const auto minute = digits(s, 14, 2);
  const auto second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The month is tested before the day because daysInMonth indexes its table with month - 1.
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }

  DateTime t{*year, *month, *day, *hour, *minute, *second, 0, 0, {}};
  std::size_t pos = 19;
  if (s[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    std::int32_t scale = 100'000'000;
    // The first digit weighs 100'000'000 ns, so ".5" gives 500'000'000. From the tenth digit on
    // scale is 0 and adds nothing.
    while (pos < s.size() && ascii::isDigit(s[pos])) {
      // Digits beyond nanoseconds are accepted and dropped.
      t.Nanosecond += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }

  // When the text ends after the fraction, zone is empty and the length test below refuses it.
  const std::string_view zone = s.substr(pos);
  if (zone == "Z") {
    t.OffsetSeconds = 0;
  } else {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
      return std::nullopt;
    }
    const auto offsetHours = digits(zone, 1, 2);
    const auto offsetMinutes = digits(zone, 4, 2);
    if (!offsetHours || !offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) {
      return std::nullopt;
    }
    t.OffsetSeconds = (*offsetHours * 3600 + *offsetMinutes * 60) * (zone[0] == '-' ? -1 : 1);
  }

  const std::int64_t days = daysFromCivil(t.Year, t.Month, t.Day);
  // Local time minus its offset gives UTC: 12:00:00+02:00 is 10:00:00Z.
  t.At.Seconds = days * kSecondsPerDay + std::int64_t{t.Hour} * 3600 + std::int64_t{t.Minute} * 60 +
                 t.Second - t.OffsetSeconds;
  t.At.Nanos = t.Nanosecond;
  return t;
}

std::string localDate(Instant at) {
  const auto seconds = static_cast<std::time_t>(at.Seconds);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return "1970-01-01";
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

Instant localDaysBefore(Instant now, std::int64_t days) {
  // 4'000'000 days is about 10'950 years: beyond that the result lies outside the years 0000 to
  // 9999 that a parsed time can have, so saturating changes no comparison, and tm_mday cannot
  // overflow.
  constexpr std::int64_t kSaturateDays = 4'000'000;
  if (days > kSaturateDays) return kMinInstant;
  if (days < -kSaturateDays) return kMaxInstant;

  const auto seconds = static_cast<std::time_t>(now.Seconds);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return days >= 0 ? kMinInstant : kMaxInstant;
  // The day may drop to zero or below; mktime normalizes it, so 1 March less one day becomes the
  // last of February.
  local.tm_mday -= static_cast<int>(days);
  // Has mktime work out daylight-saving time for the target date; keeping the flag of now could
  // shift the hour across a clock change.
  local.tm_isdst = -1;
  // mktime leaves tm_wday alone when it fails, which tells a failure from a result of -1.
  local.tm_wday = INT_MIN;
  const std::time_t moved = std::mktime(&local);
  if (moved == static_cast<std::time_t>(-1) && local.tm_wday == INT_MIN) {
    return days >= 0 ? kMinInstant : kMaxInstant;
  }
  return Instant{static_cast<std::int64_t>(moved), now.Nanos};
}

std::string formatRFC3339UTC(std::time_t t) {
  const auto seconds = static_cast<std::int64_t>(t);
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t rest = seconds % kSecondsPerDay;
  // Division truncates towards zero, so times before 1970 need a borrow: t = -1 becomes day -1
  // with 86'399 seconds, 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += kSecondsPerDay;
    days -= 1;
  }
  const CivilDate date = civilFromDays(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.Year, date.Month, date.Day,
                     rest / 3600, rest / 60 % 60, rest % 60);
}

}  // namespace platform
