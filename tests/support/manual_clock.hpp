#pragma once

#include <cstdint>
#include <mutex>

#include "platform/clock.hpp"

namespace testsupport {

// A clock that stands still until a test moves it; safe to read from any thread.
class ManualClock final : public platform::Clock {
 public:
  explicit ManualClock(platform::Instant start) : at_(start) {}

  [[nodiscard]] platform::Instant now() const override {
    const std::lock_guard lock(mu_);
    return at_;
  }
  void set(platform::Instant at) {
    const std::lock_guard lock(mu_);
    at_ = at;
  }
  void advance(std::int64_t seconds) {
    const std::lock_guard lock(mu_);
    at_.Seconds += seconds;
  }

 private:
  mutable std::mutex mu_;
  platform::Instant at_;
};

}  // namespace testsupport
