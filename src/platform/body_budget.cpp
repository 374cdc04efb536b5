/*
 * Books request bodies against one shared byte total: take() reserves the whole size under the
 * mutex and hands it to a Lease, whose reset or destruction gives it back.
 */
#include "platform/body_budget.hpp"

#include <utility>

namespace platform {

BodyBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Lease& BodyBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void BodyBudget::Lease::reset() {
  if (budget_ != nullptr && bytes_ > 0) budget_->give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

bool BodyBudget::take(std::size_t n, Lease& lease) {
  // Must come before the lock: give() takes the same non-recursive mutex.
  lease.reset();
  // With a total of 80 MiB, bodies over 64 KiB stop fitting at 70 MiB.
  const std::size_t limit = n <= kSmallBody ? total_ : total_ - total_ / 8;
  {
    std::lock_guard lock(mu_);
    // Testing n > limit first keeps limit - n from wrapping around.
    if (n > limit || used_ > limit - n) return false;
    used_ += n;
  }
  lease = Lease(this, n);
  return true;
}

std::size_t BodyBudget::inUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

void BodyBudget::give(std::size_t n) {
  std::lock_guard lock(mu_);
  used_ -= n;
}

}  // namespace platform
