#pragma once

#include "app.hpp"
#include "platform/http_server.hpp"

// The service's request handler: the four routes behind the request log. app must outlive it.
[[nodiscard]] platform::Handler serviceHandler(App& app);

// The server limits the handler is written for: the defaults, with the body cap of /mcp, the
// only route that reads a body.
[[nodiscard]] platform::ServerLimits serviceLimits();

// serviceLimits() for the running process: raises the soft descriptor limit to the hard one and
// sizes the deferred cap to what the limit in force can carry, so that a burst meets the 503 of
// the cap rather than a descriptor table with no room for upstream connections.
[[nodiscard]] platform::ServerLimits startupLimits();
