#pragma once

#include <chrono>
#include <string>

#include "platform/http_server.hpp"

namespace web {

// A duration rounded to the millisecond, halves away from zero: 0s, 15ms, 1.235s, 1m0s, 1h0m0s.
[[nodiscard]] std::string formatDuration(std::chrono::nanoseconds d);

// Wraps next so that every request, once its handler returns, is logged as
// "METHOD PATH DURATION" (control characters in method and path escaped, so a line stays one line).
[[nodiscard]] platform::Handler logRequests(platform::Handler next);

}  // namespace web
