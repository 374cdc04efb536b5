#include <csignal>
#include <string>

#include "app.hpp"
#include "auth/token_store.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "service.hpp"

int main() {
  // A client that hangs up mid-reply must cost us that write, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  static App app(configFromEnvironment(),
                 Origins{std::string(kBasecampAPIOrigin), std::string(kAuthorizationOrigin)});

  // A missing or unreadable token file just means no account is connected yet.
  (void)auth::loadToken(app);

  platform::Server server("127.0.0.1:" + app.cfg.Port, serviceHandler(app), startupLimits());
  platform::logLine("Quillmere listening on " + server.address());
  platform::logLine("Health: " + app.cfg.PublicURL + "/health");
  if (auto st = server.listen(); !st) platform::logFatal(st.error().message);
  if (auto st = server.serve(); !st) platform::logFatal(st.error().message);
  return 0;
}
