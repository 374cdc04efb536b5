#include "service.hpp"

#include "auth/oauth.hpp"
#include "mcp/endpoint.hpp"
#include "web/health.hpp"
#include "web/request_log.hpp"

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
