#pragma once

// The request-body bytes a server may hold at once, over all its connections: a body is admitted
// only when its whole size fits, so an admitted body always completes and the total never grows
// past the budget however many connections send at once.

#include <cstddef>
#include <mutex>

namespace platform {

class BodyBudget {
 public:
  // Bodies up to this size count as ordinary: the last eighth of the budget is kept for them,
  // so a flood of large bodies cannot keep small requests out.
  static constexpr std::size_t kSmallBody = std::size_t{64} * 1024;

  explicit BodyBudget(std::size_t total) : total_(total) {}

  // Bytes taken from the budget, given back when it is destroyed or reset. Empty when nothing
  // was taken.
  class Lease {
   public:
    Lease() = default;
    ~Lease() { reset(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;

    [[nodiscard]] std::size_t bytes() const { return bytes_; }
    void reset();

   private:
    friend class BodyBudget;
    Lease(BodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // A lease of n bytes; false (an empty lease) when they do not fit. Thread-safe.
  [[nodiscard]] bool take(std::size_t n, Lease& lease);
  // Bytes leased now. Thread-safe.
  [[nodiscard]] std::size_t inUse() const;
  [[nodiscard]] std::size_t total() const { return total_; }

 private:
  void give(std::size_t n);

  const std::size_t total_;
  // Guards used_.
  mutable std::mutex mu_;
  std::size_t used_ = 0;
};

}  // namespace platform
