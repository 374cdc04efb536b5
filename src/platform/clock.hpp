#pragma once

// Where the service reads the time: token expiry, today's date for overdue to-dos, the start of
// an activity window. Production reads the system clock; tests set their own.

#include <cstdint>
#include <string>

#include "platform/time.hpp"

namespace platform {

class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  Clock(Clock&&) = delete;
  Clock& operator=(Clock&&) = delete;
  virtual ~Clock() = default;

  // The current moment.
  [[nodiscard]] virtual Instant now() const = 0;

  // Unix seconds now.
  [[nodiscard]] std::int64_t unixSeconds() const { return now().Seconds; }

  // The Unix time `seconds` from now, saturating at the int64 limits.
  [[nodiscard]] std::int64_t unixAfter(std::int64_t seconds) const;

  // Today's date in the process's local time zone as YYYY-MM-DD.
  [[nodiscard]] std::string todayLocal() const { return localDate(now()); }
};

// The system's real-time clock; lives for the whole process.
[[nodiscard]] const Clock& systemClock();

}  // namespace platform
