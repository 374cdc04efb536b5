/*
 * Supplies the process-wide real-time clock and a saturating sum for times relative to now.
 */
#include "platform/clock.hpp"

#include <ctime>
#include <limits>

namespace platform {
namespace {

class SystemClock final : public Clock {
 public:
  [[nodiscard]] Instant now() const override {
    std::timespec t{};
    std::timespec_get(&t, TIME_UTC);
    return Instant{t.tv_sec, static_cast<std::int32_t>(t.tv_nsec)};
  }
};

}  // namespace

std::int64_t Clock::unixAfter(std::int64_t seconds) const {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(unixSeconds(), seconds, &sum)) {
    // A signed sum overflows only when both operands have the same sign, so the sign of seconds
    // tells which limit was crossed.
    return seconds > 0 ? std::numeric_limits<std::int64_t>::max()
                       : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace platform
