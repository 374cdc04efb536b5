#pragma once

#include <stop_token>

namespace platform {

// The cancellation of the request on whose behalf work is done: stop is requested when the
// client disconnects. Outgoing transfers watch it and abort.
struct Context {
  std::stop_token stop;

  [[nodiscard]] bool cancelled() const { return stop.stop_requested(); }
};

}  // namespace platform
