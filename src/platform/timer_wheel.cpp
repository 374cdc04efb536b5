#include "platform/timer_wheel.hpp"

#include <algorithm>

namespace platform {

void TimerWheel::schedule(TimerEntry& e, SteadyClock::time_point deadline) {
  e.deadline_ = deadline;
  // The first tick at or after the deadline, and never one already looked at.
  const std::int64_t tick =
      std::max(tickOf(deadline + kTick - std::chrono::nanoseconds(1)), done_ + 1);
  if (tick == e.tick_ && e.hook_.is_linked()) return;
  e.hook_.unlink();
  e.tick_ = tick;
  slots_[static_cast<std::size_t>(tick) % kSlots].push_back(e);
}

void TimerWheel::expire(SteadyClock::time_point now, std::vector<TimerEntry*>& due) {
  const std::int64_t target = tickOf(now);
  // After a long stall one turn of the wheel sees every slot.
  if (target - done_ > static_cast<std::int64_t>(kSlots))
    done_ = target - static_cast<std::int64_t>(kSlots);
  for (; done_ < target; ++done_) {
    for (TimerEntry& e : slots_[static_cast<std::size_t>(done_ + 1) % kSlots]) {
      if (e.deadline() <= now) due.push_back(&e);
    }
  }
}

int TimerWheel::untilNextTick(SteadyClock::time_point now) const {
  const auto next = epoch_ + kTick * (done_ + 1);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 1, kTick.count()));
}

}  // namespace platform
