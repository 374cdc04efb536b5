#pragma once

#include <string_view>

namespace platform {

// Writes "YYYY/MM/DD HH:MM:SS " (local time) + message + "\n" to standard error as one whole
// line; lines of concurrent callers never interleave. Thread-safe.
void logLine(std::string_view message);

// While a LogBatch lives on a thread, that thread's lines are gathered and written together
// when it ends (an event loop wraps each round of work in one). Lines stay whole and in order.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;
  LogBatch(LogBatch&&) = delete;
  LogBatch& operator=(LogBatch&&) = delete;
};

// Sends later lines to fd instead of standard error (tests read the log this way).
void setLogOutput(int fd);

// logLine, then ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace platform
