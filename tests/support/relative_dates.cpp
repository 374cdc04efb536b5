#include "support/relative_dates.hpp"

#include <ctime>

#include <fmt/format.h>
#include <time.h>

#include "platform/time.hpp"

namespace testsupport {

std::string localDay(int offset) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  t.tm_mday += offset;
  t.tm_hour = 12;  // noon keeps a daylight-saving change from moving the day
  t.tm_isdst = -1;
  std::mktime(&t);
  return fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

std::string stampIn(std::int64_t seconds) {
  std::string text = platform::formatRFC3339UTC(std::time(nullptr) + seconds);
  text.insert(text.size() - 1, ".000");
  return text;
}

}  // namespace testsupport
