#pragma once

// The open-descriptor budget of the process: the soft limit raised as far as the hard limit
// allows, and the number of deferred calls that fit in it.

#include <cstddef>
#include <cstdint>

namespace platform {

// Raises the soft RLIMIT_NOFILE to the hard limit, as Go's runtime does at start. Gives the soft
// limit in force afterwards: the old one when raising is refused (a seccomp filter, say).
[[nodiscard]] std::uint64_t raiseDescriptorLimit();

// Descriptors kept out of the deferred calls' share for everything else the process opens:
// standard streams, the listener, each event loop's own descriptors, libcurl's wake-up pair,
// resolver and idle connections, the token file and its directory, and connections accepted
// only to be told the server is busy.
[[nodiscard]] std::uint64_t descriptorReserve(unsigned loops);

// The most deferred calls `descriptors` can carry, two each (the caller's connection and its
// upstream connection) once `reserve` is set aside; never above `ceiling`, never below 1.
[[nodiscard]] std::size_t deferredCapFor(std::uint64_t descriptors, std::uint64_t reserve,
                                         std::size_t ceiling);

}  // namespace platform
