/*
 * Checks how many calls may be deferred under a descriptor limit, and that the process's soft
 * RLIMIT_NOFILE is raised to its hard one. The cap tests are plain arithmetic and leave the
 * process alone. The limit tests change the real limit of the running process, so both first make
 * a SoftLimit, which puts the saved value back when the test ends, also when an assertion returns
 * early.
 */
#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

TEST(DeferredCap, LeavesTwoDescriptorsPerCallBesideTheReserve) {
  constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    std::uint64_t descriptors;
    std::uint64_t reserve;
    std::size_t ceiling;
    // Half of what the reserve leaves, rounded down and held between 1 and the ceiling: (1024 -
    // 72) / 2 = 476. With nothing left the answer is still 1.
    std::size_t expected;
  } cases[] = {
      {"systemd's default soft limit", 1024, 72, 1024, 476},
      {"an odd share rounds down", 1025, 72, 1024, 476},
      {"exactly enough for the ceiling", 2048 + 72, 72, 1024, 1024},
      {"one short of the ceiling", 2047 + 72, 72, 1024, 1023},
      {"the units' limit", 65536, 72, 1024, 1024},
      {"no limit at all", kNoLimit, 72, 1024, 1024},
      {"a lower ceiling wins", 65536, 72, 10, 10},
      {"the reserve alone", 72, 72, 1024, 1},
      {"less than the reserve", 20, 72, 1024, 1},
      {"nothing", 0, 72, 1024, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t cap = platform::deferredCapFor(c.descriptors, c.reserve, c.ceiling);
    EXPECT_EQ(cap, c.expected);
    // The floor of one call can go past the budget: 72 descriptors less a reserve of 72 leave
    // none, yet the cap is 1. The bound is therefore checked just where more than two are left
    // over.
    if (c.descriptors > c.reserve + 2) {
      EXPECT_LE(2 * cap + c.reserve, c.descriptors);
    }
  }
}

TEST(DeferredCap, TheReserveGrowsWithTheEventLoops) {
  EXPECT_GE(platform::descriptorReserve(1), 64U);
  EXPECT_GT(platform::descriptorReserve(64), platform::descriptorReserve(2));
  // Every loop holds an epoll and a wake-up descriptor at least.
  EXPECT_GE(platform::descriptorReserve(64) - platform::descriptorReserve(0), 2U * 64);
}

// Puts the soft limit back as it was, whatever the test did to it.
class SoftLimit {
 public:
  SoftLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;
  SoftLimit(SoftLimit&&) = delete;
  SoftLimit& operator=(SoftLimit&&) = delete;

  [[nodiscard]] const rlimit& saved() const { return saved_; }

 private:
  rlimit saved_{};
};

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  const SoftLimit restore;
  const rlimit hard = restore.saved();
  if (hard.rlim_max <= 1024) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit lowered = hard;
  // The hard limit stays as it is, because an unprivileged process that lowers it cannot raise it
  // again.
  lowered.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const std::uint64_t inForce = platform::raiseDescriptorLimit();

  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, hard.rlim_max);
  EXPECT_EQ(now.rlim_max, hard.rlim_max);
  EXPECT_EQ(inForce, static_cast<std::uint64_t>(hard.rlim_max));
}

TEST(DescriptorLimit, AHardLimitAlreadyInForceIsGivenBackUnchanged) {
  const SoftLimit restore;
  rlimit limit = restore.saved();
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(platform::raiseDescriptorLimit(), static_cast<std::uint64_t>(limit.rlim_max));
}

}  // namespace
