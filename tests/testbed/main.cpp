// The testbed: the real service (serviceHandler) wired to in-process fakes of its upstream
// services, for end-to-end tests and benchmarks. Test-only; never shipped.
//
// Environment (on top of the service's own variables):
//   PORT             the service's port; default 0, a free one
//   TESTBED_TOKEN=1  start connected: a token the fakes accept is stored through the token store
//                    (so also in TOKEN_FILE) before serving
//   TESTBED_NOW      an RFC 3339 date-time: the service's clock stands still there instead of
//                    reading the system clock, so reports with dates relative to today are fixed
//   BASECAMP_CLIENT_ID / BASECAMP_CLIENT_SECRET default to a registration the fake Launchpad
//   knows; PUBLIC_URL defaults to the service's real address, so the redirect URI matches.
//   TESTBED_API      an origin ("http://127.0.0.1:P") that stands in for the fake API, e.g. a slow
//                    fake in another process, whose sockets and threads the service's own
//                    figures then leave out
// Prints one JSON line on standard output once it accepts connections:
//   {"service":"http://127.0.0.1:P","api":"http://127.0.0.1:A","authorization":"http://..."}
// and serves until killed.

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "app.hpp"
#include "auth/refresh.hpp"
#include "auth/token_store.hpp"
#include "platform/clock.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "service.hpp"
#include "support/fake_basecamp.hpp"
#include "support/fake_launchpad.hpp"
#include "support/fake_server.hpp"
#include "support/manual_clock.hpp"

namespace {

constexpr std::string_view kTestbedClientID = "testbed-client-id";
constexpr std::string_view kTestbedSecret = "testbed-client-secret";

std::optional<std::string> environment(const char* key) {
  const char* value = std::getenv(key);  // NOLINT(concurrency-mt-unsafe): before any thread
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The system clock, or one standing at TESTBED_NOW; ends the process on a date-time it cannot
// read, so that a test never runs on a clock it did not ask for.
const platform::Clock& testbedClock() {
  const auto now = environment("TESTBED_NOW");
  if (!now) return platform::systemClock();
  const auto at = platform::parseRFC3339(*now);
  if (!at) platform::logFatal("TESTBED_NOW is not an RFC 3339 date-time: " + *now);
  static const testsupport::ManualClock fixed(at->At);
  return fixed;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);

  // The service's URLs name its port, which is known only once bound; requests wait in the
  // listen queue until serve() runs, by which time the handler is in place.
  platform::Handler handler;
  platform::Server server(
      "127.0.0.1:" + environment("PORT").value_or("0"),
      [&handler](platform::Request& r, platform::Response& w) { handler(r, w); }, startupLimits());
  if (auto st = server.listen(); !st) platform::logFatal(st.error().message);
  const std::string serviceURL = "http://127.0.0.1:" + std::to_string(server.port());

  const Config cfg = readConfig([&](const char* key) -> std::optional<std::string> {
    const std::string_view name = key;
    if (name == "PORT") return std::to_string(server.port());
    if (name == "PUBLIC_URL") return environment(key).value_or(serviceURL);
    if (name == "BASECAMP_CLIENT_ID")
      return environment(key).value_or(std::string(kTestbedClientID));
    if (name == "BASECAMP_CLIENT_SECRET") {
      return environment(key).value_or(std::string(kTestbedSecret));
    }
    return environment(key);
  });

  testsupport::FakeLaunchpad launchpad(
      {cfg.BasecampClientID, cfg.BasecampSecret, cfg.BasecampRedirect});

  // The fake API serves the recorded fixture account to whoever holds a token the fake
  // Launchpad issued, so both a stored token and one from the browser flow work.
  testsupport::FakeBasecamp api;
  api.setTokenCheck([&launchpad](std::string_view token) { return launchpad.issued(token); });
  api.seedFixtures();
  const std::string apiURL = environment("TESTBED_API").value_or(api.url());

  static App app(cfg, Origins{apiURL, launchpad.url()}, testbedClock());
  auth::loadStoredToken(app);
  if (environment("TESTBED_TOKEN") == "1") {
    const auto issued = launchpad.issueTokens();
    auth::setToken(app,
                   TokenState{.AccessToken = issued.AccessToken,
                              .RefreshToken = issued.RefreshToken,
                              .ExpiresAt = app.clock.unixAfter(testsupport::kLaunchpadExpiresIn),
                              .AccountID = testsupport::kLaunchpadAccountID,
                              .AccountName = std::string(testsupport::kLaunchpadAccountName)});
  }
  handler = serviceHandler(app);

  std::string line;
  platform::json::Writer w(line);
  w.beginObject();
  w.key("service");
  w.string(serviceURL);
  w.key("api");
  w.string(apiURL);
  w.key("authorization");
  w.string(launchpad.url());
  w.endObject();
  std::cout << line << '\n' << std::flush;

  platform::logLine("Quillmere listening on 127.0.0.1:" + std::to_string(server.port()));
  platform::logLine("Health: " + cfg.PublicURL + "/health");
  if (auto st = server.serve(); !st) platform::logFatal(st.error().message);
  return 0;
}
