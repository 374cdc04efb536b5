#pragma once

// Dates relative to now, for seeding the fakes with records that today's reports must sort,
// filter or cut off.

#include <cstdint>
#include <string>

namespace testsupport {

// The local calendar day `offset` days from today (YYYY-MM-DD), as the to-do tools compare due
// dates.
[[nodiscard]] std::string localDay(int offset);

// An upstream timestamp `seconds` from now, in UTC with milliseconds, as Basecamp writes them.
[[nodiscard]] std::string stampIn(std::int64_t seconds);

}  // namespace testsupport
