#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace platform {

std::uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<std::uint64_t>::max();
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t descriptorReserve(unsigned loops) {
  // 64 covers a two-core machine several times over; each further loop adds its epoll and
  // wake-up descriptors and a share of the accept headroom.
  constexpr std::uint64_t kBase = 64;
  constexpr std::uint64_t kPerLoop = 4;
  return kBase + kPerLoop * loops;
}

std::size_t deferredCapFor(std::uint64_t descriptors, std::uint64_t reserve, std::size_t ceiling) {
  constexpr std::uint64_t kPerCall = 2;
  const std::uint64_t fitting = descriptors > reserve ? (descriptors - reserve) / kPerCall : 0;
  const std::uint64_t cap = std::min<std::uint64_t>(fitting, ceiling);
  return static_cast<std::size_t>(std::max<std::uint64_t>(cap, 1));
}

}  // namespace platform
