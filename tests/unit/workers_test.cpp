/*
 * Checks that Workers caps the jobs running at once, takes a slot back when a job returns or
 * cannot be started, and that waitIdle waits for the started jobs. The first three tests pass a
 * starter that stores jobs in HeldJobs, so a job counts as running until the test calls finish on
 * it. The last one passes an empty starter and uses real threads.
 */
#include "platform/workers.hpp"

#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::Workers;

// Holds the jobs instead of running them, so a test decides when each returns.
struct HeldJobs {
  // finish() empties an entry but does not erase it, so indexes keep the order of starting.
  std::vector<std::function<void()>> jobs;
  bool refuse = false;

  // The returned function captures this, so the HeldJobs must stay in place while the Workers may
  // still call it.
  platform::ThreadStarter starter() {
    return [this](std::function<void()> job) {
      if (refuse) return false;
      jobs.push_back(std::move(job));
      return true;
    };
  }
  void finish(std::size_t i) {
    // The entry is cleared before the call, so finishing the same job twice throws
    // std::bad_function_call instead of running it again.
    auto job = std::move(jobs.at(i));
    jobs.at(i) = nullptr;
    job();
  }
};

TEST(Workers, StartsAtMostTheCapAtOnceAndFreesASlotWhenAJobReturns) {
  for (const std::size_t cap : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(cap);
    HeldJobs held;
    Workers workers(cap, held.starter());
    int ran = 0;
    for (std::size_t i = 0; i < cap; ++i) EXPECT_TRUE(workers.start([&] { ++ran; }));
    // Adding 100 makes a refused job that ran after all stand out in the final sum, which should
    // be cap + 1.
    EXPECT_FALSE(workers.start([&] { ran += 100; }));
    EXPECT_EQ(held.jobs.size(), cap);
    held.finish(0);
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(workers.start([&] { ++ran; }));
    EXPECT_FALSE(workers.start([&] { ran += 100; }));
    // Job 0 is done and its replacement was appended, so for a cap of 3 this finishes jobs 1, 2
    // and 3.
    for (std::size_t i = 1; i < held.jobs.size(); ++i) held.finish(i);
    workers.waitIdle();
    EXPECT_EQ(ran, static_cast<int>(cap) + 1);
  }
}

TEST(Workers, AJobWithoutAThreadIsNotRunAndGivesItsSlotBack) {
  HeldJobs held;
  Workers workers(1, held.starter());
  held.refuse = true;
  bool ran = false;
  EXPECT_FALSE(workers.start([&] { ran = true; }));
  EXPECT_FALSE(ran);
  // If the refused job still held its slot, this call would never return.
  workers.waitIdle();  // nothing counted as running
  held.refuse = false;
  EXPECT_TRUE(workers.start([&] { ran = true; }));
  held.finish(0);
  EXPECT_TRUE(ran);
}

TEST(Workers, WaitIdleReturnsOnlyAfterEveryJobHasReturned) {
  HeldJobs held;
  Workers workers(4, held.starter());
  std::vector<int> order;
  std::mutex mu;
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(workers.start([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
  }
  // Finishes the jobs in reverse order on another thread while this one waits.
  std::thread runner([&] {
    held.finish(1);
    held.finish(0);
  });
  workers.waitIdle();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<int>{1, 0}));
  }
  // waitIdle may return while the runner is still leaving finish(), so it is joined before the
  // locals it uses go away.
  runner.join();
}

TEST(Workers, WithoutAStarterJobsRunOnThreadsOfTheirOwn) {
  Workers workers(2, {});
  const auto caller = std::this_thread::get_id();
  std::thread::id seen;
  ASSERT_TRUE(workers.start([&] { seen = std::this_thread::get_id(); }));
  // The job writes seen from its own thread, so it must have returned before seen is read.
  workers.waitIdle();
  EXPECT_NE(seen, std::thread::id{});
  EXPECT_NE(seen, caller);
}

}  // namespace
