#pragma once

// Runs the real service handler on an ephemeral loopback port, with the log captured in a file.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "platform/clock.hpp"
#include "platform/http_server.hpp"
#include "service.hpp"

namespace testsupport {

// A Config as the service builds it from an empty environment, with the token file in dir.
Config defaultConfig(const std::string& tokenDir = {});

class RunningService {
 public:
  explicit RunningService(Config cfg,
                          Origins origins = {"http://127.0.0.1:1", "http://127.0.0.1:1"},
                          platform::ServerLimits limits = serviceLimits(),
                          const platform::Clock& clock = platform::systemClock());
  ~RunningService();
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;
  RunningService(RunningService&&) = delete;
  RunningService& operator=(RunningService&&) = delete;

  App& app() { return *app_; }
  [[nodiscard]] std::uint16_t port() const { return server_->port(); }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // Request-body bytes the server holds now, by its own account.
  [[nodiscard]] std::size_t bodyBytesHeld() const { return server_->bodyBytesHeld(); }
  // Waits until the server holds exactly n body bytes; false on timeout.
  bool waitForBodyBytesHeld(std::size_t n,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The log lines written so far (without their date-time prefix).
  [[nodiscard]] std::vector<std::string> logLines() const;
  // Waits until the log holds at least n lines; false on timeout.
  bool waitForLogLines(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::unique_ptr<App> app_;
  std::unique_ptr<platform::Server> server_;
  std::thread thread_;
  std::string logPath_;
  int logFd_ = -1;
};

}  // namespace testsupport
