#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <malloc.h>

#include "app.hpp"
#include "auth/token_store.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "service.hpp"

namespace {

// Above the most a loop's round of small requests frees at once (128 events, about 16 KiB each).
constexpr int kTrimThreshold = 8 * 1024 * 1024;

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (const CommandLine asked = readCommandLine(args); !asked.serve) {
    std::fputs(asked.out.c_str(), stdout);
    std::fputs(asked.err.c_str(), stderr);
    return asked.exitStatus;
  }

  // A client that hangs up mid-reply must cost us that write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A loop frees a round's request buffers together; at glibc's default threshold (128 KiB) that
  // memory went back to the system and was faulted in again on the next round, by every request
  // under load. The loops give memory back themselves once connections have gone.
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);  // NOLINT(concurrency-mt-unsafe): before any thread

  static App app(configFromEnvironment(),
                 Origins{std::string(kBasecampAPIOrigin), std::string(kAuthorizationOrigin)});

  // Start-up goes on without a token; only a file that exists but is unusable is logged.
  auth::loadStoredToken(app);

  platform::Server server("127.0.0.1:" + app.cfg.Port, serviceHandler(app), startupLimits());
  platform::logLine("Quillmere listening on " + server.address());
  platform::logLine("Health: " + app.cfg.PublicURL + "/health");
  if (auto st = server.listen(); !st) platform::logFatal(st.error().message);
  if (auto st = server.serve(); !st) platform::logFatal(st.error().message);
  return 0;
}
