#pragma once

#include <string_view>

namespace platform {

// Writes "YYYY/MM/DD HH:MM:SS " (local time) + message + "\n" to standard error as one whole
// line; lines of concurrent callers never interleave. Thread-safe.
void logLine(std::string_view message);

// Sends later lines to fd instead of standard error (tests read the log this way).
void setLogOutput(int fd);

// logLine, then ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace platform
