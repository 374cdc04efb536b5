#pragma once

// Sends the log to a temporary file for the life of the object, so a test can read what was
// logged; standard error gets it back at the end.

#include <string>
#include <vector>

namespace testsupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  LogCapture(LogCapture&&) = delete;
  LogCapture& operator=(LogCapture&&) = delete;

  // The lines logged so far, without their date-time prefix.
  [[nodiscard]] std::vector<std::string> lines() const;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace testsupport
