#pragma once

// This process's own figures, as the kernel reports them: what tests and benchmarks of bounded
// memory, threads and descriptors read.

#include <cstdint>
#include <string_view>

namespace testsupport {

// A figure of /proc/self/status as given: kB for "VmHWM" and "VmRSS", a count for "Threads";
// -1 when the key is missing.
[[nodiscard]] std::int64_t statusFigure(std::string_view key);

// Starts the peak resident set (VmHWM) over from the current one; false when the kernel refuses.
bool resetPeakResident();

}  // namespace testsupport
