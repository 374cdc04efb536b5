#pragma once

// Calendar time: strict RFC 3339 parsing, the local calendar, and UTC formatting.

#include <compare>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A moment as Unix seconds plus nanoseconds (0..999'999'999); ordered by time.
struct Instant {
  std::int64_t Seconds = 0;
  std::int32_t Nanos = 0;

  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// The earliest and latest representable instants; saturated results use them.
inline constexpr Instant kMinInstant{INT64_MIN, 0};
inline constexpr Instant kMaxInstant{INT64_MAX, 999'999'999};

// An RFC 3339 date-time as written (fields in its own offset) and the moment it denotes.
struct DateTime {
  int Year = 0;
  int Month = 0;
  int Day = 0;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  std::int32_t Nanosecond = 0;  // the fraction, truncated to nanoseconds
  int OffsetSeconds = 0;        // east of UTC
  Instant At;
};

// Parses exactly YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm) with every field in its range
// (days per month and leap years respected, no leap second); nullopt for anything else.
[[nodiscard]] std::optional<DateTime> parseRFC3339(std::string_view s);

// The date of `at` in the process's local time zone as YYYY-MM-DD.
[[nodiscard]] std::string localDate(Instant at);

// `now` moved back by `days` calendar days in the local time zone: the same wall-clock time (and
// nanoseconds) `days` days earlier, daylight-saving time resolved as mktime does. Any `days`
// works: far out of range it saturates to kMinInstant (far back) or kMaxInstant (far ahead).
[[nodiscard]] Instant localDaysBefore(Instant now, std::int64_t days);

// The UTC form of Unix time t, e.g. "2025-06-18T09:30:00Z".
[[nodiscard]] std::string formatRFC3339UTC(std::time_t t);

}  // namespace platform
