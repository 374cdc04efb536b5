#pragma once

// The first `cap` of the values a walk offers, in the order `before` (a strict weak order):
// a bounded max-heap, so that a walk holds no more than its report can show.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace tools {

template <class T, class Before>
class Leading {
 public:
  Leading(std::uint64_t cap, Before before) : cap_(cap), before_(std::move(before)) {}

  void offer(T&& v) {
    if (kept_.size() < cap_) {
      kept_.push_back(std::move(v));
      std::push_heap(kept_.begin(), kept_.end(), before_);
    } else if (!kept_.empty() && before_(v, kept_.front())) {
      std::pop_heap(kept_.begin(), kept_.end(), before_);
      kept_.back() = std::move(v);
      std::push_heap(kept_.begin(), kept_.end(), before_);
    }
  }

  // Hands everything kept over to other, leaving this empty.
  void moveInto(Leading& other) {
    for (T& v : kept_) other.offer(std::move(v));
    kept_.clear();
  }

  // In order, the first first; leaves this empty.
  std::vector<T> take() {
    std::sort_heap(kept_.begin(), kept_.end(), before_);
    return std::exchange(kept_, {});
  }

 private:
  std::uint64_t cap_;
  Before before_;
  std::vector<T> kept_;
};

}  // namespace tools
