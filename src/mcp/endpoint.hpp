#pragma once

#include <string_view>

#include "app.hpp"
#include "platform/http_server.hpp"

namespace mcp {

// Requests may carry at most this much body; the rest is never read (serviceLimits makes it the
// server's cap).
inline constexpr std::size_t kMaxBody = std::size_t{2} * 1024 * 1024;

// The access check: true when no key is configured, or the request carries it in the "key"
// query parameter or the Authorization header (with or without "Bearer ").
[[nodiscard]] bool authMCP(const App& app, const platform::Request& r);

// True when the Origin header names a loopback host or the public URL's host.
[[nodiscard]] bool originAllowed(const App& app, std::string_view origin);

// The /mcp handler: one JSON-RPC request per POST, one JSON reply. The key, the origin and the
// method are checked on the head; only a POST that passes them has its body read.
void mcp(App& app, platform::Request& r, platform::Response& w);

// Answers one JSON-RPC request body (what a POST carries, already cut to kMaxBody). A tool call
// leaves its work in w.deferred.
void answerRPC(App& app, std::string_view body, platform::Response& w);

}  // namespace mcp
