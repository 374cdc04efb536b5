/*
 * Drives a timer wheel with made-up times, so no test sleeps. Entries are locals of the tests:
 * schedule() places one, and expire() is given the current time and puts the addresses of those
 * now due into a vector. The expected times follow from a 100 ms tick, as deadlines are rounded up
 * to a tick and looked at once that tick has come.
 */
#include "platform/timer_wheel.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

// Beside timer_wheel.hpp: the monotonic clock's name must not clash with the service's clock.
#include "platform/clock.hpp"

namespace {

using platform::SteadyClock;
using platform::TimerEntry;
using platform::TimerWheel;
using std::chrono::milliseconds;

// Table times are offsets from this point; the wheel must be built with the same value for them to
// hold.
const SteadyClock::time_point kEpoch{std::chrono::hours(1)};

// Steps the wheel from the epoch in steps of step until until, and gives the first time the
// entry was reported due, if it was.
std::optional<milliseconds> firstDue(TimerWheel& wheel, TimerEntry& entry, milliseconds step,
                                     milliseconds until) {
  std::vector<TimerEntry*> due;
  for (milliseconds t{0}; t <= until; t += step) {
    // Emptied for each step, so that a hit below belongs to this t and not to an earlier one.
    due.clear();
    wheel.expire(kEpoch + t, due);
    for (const TimerEntry* e : due) {
      if (e == &entry) return t;
    }
  }
  return std::nullopt;
}

// A deadline of 12345 ms is reported at 12400 ms. Stepping by 10 ms, finer than the tick, would
// expose a report that came early, and the extra 500 ms leaves room for one that comes late.
TEST(TimerWheel, ReportsAnEntryAtTheFirstTickAtOrAfterItsDeadlineAndNeverBefore) {
  const struct {
    milliseconds deadline;
    milliseconds reported;
  } cases[] = {
      {milliseconds(0), milliseconds(100)},  // the first tick: none is looked at twice
      {milliseconds(1), milliseconds(100)},       {milliseconds(99), milliseconds(100)},
      {milliseconds(100), milliseconds(100)},     {milliseconds(101), milliseconds(200)},
      {milliseconds(150), milliseconds(200)},     {milliseconds(199), milliseconds(200)},
      {milliseconds(250), milliseconds(300)},     {milliseconds(1000), milliseconds(1000)},
      {milliseconds(12345), milliseconds(12400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deadline.count());
    TimerWheel wheel(kEpoch);
    TimerEntry entry;
    wheel.schedule(entry, kEpoch + c.deadline);
    // The entry keeps its exact deadline; the rounding shows only in when it is reported.
    EXPECT_EQ(entry.deadline(), kEpoch + c.deadline);
    EXPECT_EQ(firstDue(wheel, entry, milliseconds(10), c.deadline + milliseconds(500)), c.reported);
  }
}

TEST(TimerWheel, AnEntryScheduledMoreThanOneTurnAheadWaitsForItsOwnTurn) {
  // 300 s is past the wheel's 204.8 s: its slot comes round once before its deadline.
  TimerWheel wheel(kEpoch);
  TimerEntry entry;
  // The deadline rounds up to 300.1 s, so the same slot is also passed one turn earlier, at 95.3
  // s. firstDue returns the first report, so one on that pass would fail the test.
  wheel.schedule(entry, kEpoch + std::chrono::seconds(300) + milliseconds(50));
  EXPECT_EQ(firstDue(wheel, entry, TimerWheel::kTick, std::chrono::seconds(301)),
            std::chrono::seconds(300) + milliseconds(100));
}

TEST(TimerWheel, AfterAStallOneLookSeesEveryDeadlineThatPassed) {
  TimerWheel wheel(kEpoch);
  TimerEntry soon;
  TimerEntry later;
  TimerEntry future;
  wheel.schedule(soon, kEpoch + milliseconds(250));
  wheel.schedule(later, kEpoch + std::chrono::seconds(150));
  wheel.schedule(future, kEpoch + std::chrono::seconds(2000));
  std::vector<TimerEntry*> due;
  // A single jump of 1000 s covers nearly five turns of the wheel. The comparison below also fixes
  // the order, soon before later.
  wheel.expire(kEpoch + std::chrono::seconds(1000), due);
  EXPECT_EQ(due, (std::vector<TimerEntry*>{&soon, &later}));
}

TEST(TimerWheel, RescheduledAndUnscheduledEntriesAreReportedOnlyForTheirLastDeadline) {
  TimerWheel wheel(kEpoch);
  TimerEntry moved;
  TimerEntry dropped;
  TimerEntry kept;
  wheel.schedule(moved, kEpoch + milliseconds(500));
  // Scheduling an entry again moves it, with no unschedule() needed in between.
  wheel.schedule(moved, kEpoch + milliseconds(1500));
  wheel.schedule(dropped, kEpoch + milliseconds(500));
  // Shares its deadline with dropped, so removing that one must not lose its neighbour.
  wheel.schedule(kept, kEpoch + milliseconds(500));
  dropped.unschedule();
  EXPECT_FALSE(dropped.scheduled());
  EXPECT_TRUE(kept.scheduled());
  std::vector<std::pair<const TimerEntry*, milliseconds>> reports;
  std::vector<TimerEntry*> due;
  // Runs on well past 1500 ms to catch an entry that is reported twice.
  for (milliseconds t{0}; t <= milliseconds(3000); t += milliseconds(50)) {
    due.clear();
    wheel.expire(kEpoch + t, due);
    for (const TimerEntry* e : due) reports.emplace_back(e, t);
  }
  const std::vector<std::pair<const TimerEntry*, milliseconds>> expected = {
      {&kept, milliseconds(500)}, {&moved, milliseconds(1500)}};
  EXPECT_EQ(reports, expected);
}

TEST(TimerWheel, ADeadlineAlreadyPastIsReportedAtTheNextTick) {
  TimerWheel wheel(kEpoch);
  std::vector<TimerEntry*> due;
  wheel.expire(kEpoch + milliseconds(1000), due);
  TimerEntry late;
  // The tick for 300 ms has already been looked at, so the entry must go to the next one, 1100 ms,
  // or it would wait for a whole turn.
  wheel.schedule(late, kEpoch + milliseconds(300));
  wheel.expire(kEpoch + milliseconds(1050), due);
  EXPECT_TRUE(due.empty());
  wheel.expire(kEpoch + milliseconds(1100), due);
  EXPECT_EQ(due, std::vector<TimerEntry*>{&late});
}

// The wheel is not advanced between the rows, so its next tick stays at 100 ms: at 30 ms the wait
// is 70. Once that tick has come the answer is 1 and not 0, which would let a waiting loop spin.
TEST(TimerWheel, TheWaitEndsAtTheNextTickAndIsNeverZeroOrMoreThanATick) {
  TimerWheel wheel(kEpoch);
  const struct {
    milliseconds now;
    int wait;
  } cases[] = {
      {milliseconds(0), 100},  {milliseconds(30), 70},
      {milliseconds(99), 1},   {milliseconds(100), 1},  // the tick is due and not yet looked at
      {milliseconds(5000), 1},                          // long past it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now.count());
    EXPECT_EQ(wheel.untilNextTick(kEpoch + c.now), c.wait);
  }
  std::vector<TimerEntry*> due;
  wheel.expire(kEpoch + milliseconds(230), due);
  // Ticks 100 and 200 have been looked at, so the next is 300, and 300 - 230 = 70.
  EXPECT_EQ(wheel.untilNextTick(kEpoch + milliseconds(230)), 70);
}

}  // namespace
