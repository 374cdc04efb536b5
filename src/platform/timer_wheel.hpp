#pragma once

// Deadlines in coarse slots, as a timing wheel: an entry sits in the slot of its deadline's tick,
// and each tick looks at one slot only, so waiting entries cost nothing until their time comes.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/intrusive/list.hpp>

namespace platform {

// The monotonic clock of deadlines and durations; platform::Clock is the service's wall clock.
using SteadyClock = std::chrono::steady_clock;

class TimerWheel;

// What the wheel keeps of a scheduled item; the item derives from it. Leaves its slot when
// destroyed.
class TimerEntry {
 public:
  [[nodiscard]] SteadyClock::time_point deadline() const { return deadline_; }
  [[nodiscard]] bool scheduled() const { return hook_.is_linked(); }
  // Takes the entry out of its slot: it is no longer reported due.
  void unschedule() { hook_.unlink(); }

 private:
  friend class TimerWheel;
  using Hook = boost::intrusive::list_member_hook<
      boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

  SteadyClock::time_point deadline_;
  Hook hook_;
  std::int64_t tick_ = -1;  // the tick whose slot holds this entry
};

// Deadlines are limits against stalled peers; a tick's lateness does not matter, but no entry is
// ever reported before its deadline nor left unreported a tick after it.
class TimerWheel {
 public:
  static constexpr auto kTick = std::chrono::milliseconds(100);
  static constexpr std::size_t kSlots = 2048;  // 204.8 s, past the usual deadlines

  explicit TimerWheel(SteadyClock::time_point now) : epoch_(now) {}

  // Sets the entry's deadline and (re)places it in the slot of the first tick at or after it.
  void schedule(TimerEntry& e, SteadyClock::time_point deadline);
  // Adds to due every scheduled entry whose deadline has passed by now; they stay scheduled.
  void expire(SteadyClock::time_point now, std::vector<TimerEntry*>& due);
  // How long until the next tick, in milliseconds: 1 to kTick.
  [[nodiscard]] int untilNextTick(SteadyClock::time_point now) const;

 private:
  using Slot = boost::intrusive::list<
      TimerEntry, boost::intrusive::constant_time_size<false>,
      boost::intrusive::member_hook<TimerEntry, TimerEntry::Hook, &TimerEntry::hook_>>;

  [[nodiscard]] std::int64_t tickOf(SteadyClock::time_point t) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - epoch_).count() /
           kTick.count();
  }

  SteadyClock::time_point epoch_;
  std::int64_t done_ = 0;  // ticks looked at so far
  std::array<Slot, kSlots> slots_;
};

}  // namespace platform
