#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "auth/token_store.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "service.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (const CommandLine asked = readCommandLine(args); !asked.serve) {
    std::fputs(asked.out.c_str(), stdout);
    std::fputs(asked.err.c_str(), stderr);
    return asked.exitStatus;
  }

  // A client that hangs up mid-reply must cost us that write, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  static App app(configFromEnvironment(),
                 Origins{std::string(kBasecampAPIOrigin), std::string(kAuthorizationOrigin)});

  // Start-up goes on without a token; only a file that exists but is unusable is logged.
  auth::loadStoredToken(app);

  platform::Server server("127.0.0.1:" + app.cfg.Port, serviceHandler(app), serviceLimits());
  platform::logLine("Quillmere listening on " + server.address());
  platform::logLine("Health: " + app.cfg.PublicURL + "/health");
  if (auto st = server.listen(); !st) platform::logFatal(st.error().message);
  if (auto st = server.serve(); !st) platform::logFatal(st.error().message);
  return 0;
}
