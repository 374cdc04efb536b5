#pragma once

// Dates relative to a moment, for seeding the fakes with records that a report must sort, filter
// or cut off.

#include <cstdint>
#include <string>

#include "platform/time.hpp"

namespace testsupport {

// The local calendar day `offset` days from the day of `now` (YYYY-MM-DD), as the to-do tools
// compare due dates.
[[nodiscard]] std::string localDay(platform::Instant now, int offset);

// An upstream timestamp `seconds` after `now`, in UTC with milliseconds, as Basecamp writes them.
[[nodiscard]] std::string stampIn(platform::Instant now, std::int64_t seconds);

// The same, from the real clock.
[[nodiscard]] std::string localDay(int offset);
[[nodiscard]] std::string stampIn(std::int64_t seconds);

}  // namespace testsupport
