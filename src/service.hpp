#pragma once

#include "app.hpp"
#include "platform/http_server.hpp"

// The service's request handler: the four routes behind the request log. app must outlive it.
[[nodiscard]] platform::Handler serviceHandler(App& app);

// The server limits the handler is written for: the defaults, with the body cap of /mcp, the
// only route that reads a body.
[[nodiscard]] platform::ServerLimits serviceLimits();
