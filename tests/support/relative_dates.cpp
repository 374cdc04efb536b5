/*
 * Calendar days are computed in the process's time zone, timestamps in UTC; the overloads without
 * an instant pass in the system clock's.
 */
#include "support/relative_dates.hpp"

#include <ctime>

#include <fmt/format.h>
#include <time.h>

#include "platform/clock.hpp"

namespace testsupport {

std::string localDay(platform::Instant now, int offset) {
  const auto at = static_cast<std::time_t>(now.Seconds);
  std::tm t{};
  localtime_r(&at, &t);
  t.tm_mday += offset;
  t.tm_hour = 12;  // noon keeps a daylight-saving change from moving the day
  // Lets mktime work out whether daylight saving applies on the new day.
  t.tm_isdst = -1;
  // Normalises the fields in place: 30 January plus 3 is day 33, which becomes 2 February.
  std::mktime(&t);
  return fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

std::string stampIn(platform::Instant now, std::int64_t seconds) {
  std::string text = platform::formatRFC3339UTC(static_cast<std::time_t>(now.Seconds + seconds));
  // Goes before the final "Z".
  text.insert(text.size() - 1, ".000");
  return text;
}

std::string localDay(int offset) { return localDay(platform::systemClock().now(), offset); }

std::string stampIn(std::int64_t seconds) {
  return stampIn(platform::systemClock().now(), seconds);
}

}  // namespace testsupport
