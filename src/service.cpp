/*
 * Binds the service's paths to their handlers and works out the server's limits. The router is
 * wrapped in request logging, and the startup limits build on the plain service limits.
 */
#include "service.hpp"

#include <thread>

#include "auth/oauth.hpp"
#include "mcp/endpoint.hpp"
#include "platform/descriptor_limit.hpp"
#include "web/health.hpp"
#include "web/request_log.hpp"

// The returned handler keeps a reference to app, which must outlive it.
platform::Handler serviceHandler(App& app) {
  platform::Router router;
  const auto bind = [&app](void (*handler)(App&, platform::Request&, platform::Response&)) {
    return [&app, handler](platform::Request& r, platform::Response& w) { handler(app, r, w); };
  };
  router.handle("/health", bind(web::health));
  router.handle("/oauth/start", bind(auth::oauthStart));
  router.handle("/oauth/callback", bind(auth::oauthCallback));
  router.handle("/mcp", bind(mcp::mcp));
  return web::logRequests(std::move(router));
}

platform::ServerLimits serviceLimits() {
  platform::ServerLimits limits;
  limits.maxBody = mcp::kMaxBody;
  return limits;
}

platform::ServerLimits startupLimits() {
  platform::ServerLimits limits = serviceLimits();
  // A loops value of 0 is replaced by the hardware thread count for the reserve only; limits.loops
  // itself stays 0.
  const unsigned loops = limits.loops != 0 ? limits.loops : std::thread::hardware_concurrency();
  limits.maxDeferred = platform::deferredCapFor(
      platform::raiseDescriptorLimit(), platform::descriptorReserve(loops), limits.maxDeferred);
  return limits;
}
