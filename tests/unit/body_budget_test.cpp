#include "platform/body_budget.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::BodyBudget;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kSmall = BodyBudget::kSmallBody;

TEST(BodyBudget, AdmitsABodyOnlyWhenItsWholeSizeFits) {
  // A budget of 1 MiB: large bodies may hold 896 KiB of it, the last 128 KiB are for small ones.
  const struct {
    const char* name;
    std::vector<std::size_t> held;  // leases taken first, all granted
    std::size_t asked;
    bool granted;
  } cases[] = {
      {"a large body into an empty budget", {}, 512 * kKiB, true},
      {"a large body up to the large bodies' share", {}, 896 * kKiB, true},
      {"a large body one byte past their share", {}, 896 * kKiB + 1, false},
      {"a large body past what is left of their share", {512 * kKiB}, 385 * kKiB, false},
      {"a large body filling what is left of their share", {512 * kKiB}, 384 * kKiB, true},
      {"a small body beside a full share of large ones", {896 * kKiB}, kSmall, true},
      {"a small body into the last bytes", {896 * kKiB, kSmall}, kSmall, true},
      {"a small body past the whole budget", {896 * kKiB, kSmall, kSmall}, 1, false},
      {"a body larger than the budget", {}, 2048 * kKiB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyBudget budget(1024 * kKiB);
    std::vector<BodyBudget::Lease> leases(c.held.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      ASSERT_TRUE(budget.take(c.held[i], leases[i]));
      total += c.held[i];
    }
    BodyBudget::Lease asked;
    EXPECT_EQ(budget.take(c.asked, asked), c.granted);
    EXPECT_EQ(asked.bytes(), c.granted ? c.asked : 0);
    EXPECT_EQ(budget.inUse(), total + asked.bytes());
  }
}

TEST(BodyBudget, ALeaseGivesItsBytesBackExactlyOnceWhereverItEnds) {
  BodyBudget budget(1024 * kKiB);
  {
    BodyBudget::Lease scoped;
    ASSERT_TRUE(budget.take(100 * kKiB, scoped));
    EXPECT_EQ(budget.inUse(), 100 * kKiB);
  }
  EXPECT_EQ(budget.inUse(), 0U);

  BodyBudget::Lease first;
  ASSERT_TRUE(budget.take(200 * kKiB, first));
  BodyBudget::Lease moved(std::move(first));
  // A moved-from lease is empty by contract, and must be: its destructor must give nothing back.
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_EQ(first.bytes(), 0U);
  EXPECT_EQ(budget.inUse(), 200 * kKiB);
  BodyBudget::Lease assigned;
  ASSERT_TRUE(budget.take(50 * kKiB, assigned));
  assigned = std::move(moved);  // the 50 KiB it held go back, the 200 KiB stay
  EXPECT_EQ(budget.inUse(), 200 * kKiB);
  assigned.reset();
  assigned.reset();
  EXPECT_EQ(budget.inUse(), 0U);

  // Taking again into a lease that holds bytes gives those back first, even when refused.
  BodyBudget::Lease reused;
  ASSERT_TRUE(budget.take(800 * kKiB, reused));
  EXPECT_FALSE(budget.take(900 * kKiB, reused));
  EXPECT_EQ(budget.inUse(), 0U);
  EXPECT_EQ(reused.bytes(), 0U);
}

}  // namespace
