/*
 * Runs the service inside the test process on a loopback port the system picks, with its log
 * diverted to a temporary file. The destructor stops the serving thread before it takes the log
 * file away. The wait functions poll every 5 ms until their condition holds or the time is up.
 */
#include "support/service_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/log.hpp"
#include "service.hpp"

namespace testsupport {

Config defaultConfig(const std::string& tokenDir) {
  // The lookup finds nothing for any name, so no setting comes in through it.
  Config c = readConfig([](const char*) { return std::nullopt; });
  if (!tokenDir.empty()) c.TokenFile = tokenDir + "/basecamp-token.json";
  return c;
}

RunningService::RunningService(Config cfg, Origins origins, platform::ServerLimits limits,
                               const platform::Clock& clock)
    : app_(std::make_unique<App>(std::move(cfg), std::move(origins), clock)) {
  char path[] = "/tmp/quillmere-log-XXXXXX";
  logFd_ = ::mkstemp(path);
  logPath_ = path;
  // Diverted before the server exists, so that anything logged from its start on lands in the
  // file.
  platform::setLogOutput(logFd_);
  server_ = std::make_unique<platform::Server>("127.0.0.1:0", serviceHandler(*app_), limits);
  // Listening here rather than on the thread lets a failure throw to the test, and the port
  // already accepts connections when the constructor returns.
  if (auto st = server_->listen(); !st) throw std::runtime_error(st.error().message);
  thread_ = std::thread([this] { (void)server_->serve(); });
}

RunningService::~RunningService() {
  // shutdown() has to come first, as join() waits for serve() to return.
  server_->shutdown();
  thread_.join();
  server_.reset();
  platform::setLogOutput(STDERR_FILENO);
  ::close(logFd_);
  ::unlink(logPath_.c_str());
}

std::vector<std::string> RunningService::logLines() const {
  std::ifstream in(logPath_);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return lines;
}

bool RunningService::waitForLogLines(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (logLines().size() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool RunningService::waitForBodyBytesHeld(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Waits for exactly n, so it can also await a fall back to 0.
  while (bodyBytesHeld() != n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testsupport
