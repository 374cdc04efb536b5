/*
 * Each lines() call reads the temporary file afresh by name, through a stream of its own, so
 * reading leaves the logging descriptor's position alone.
 */
#include "support/log_capture.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "platform/log.hpp"

namespace testsupport {

LogCapture::LogCapture() {
  char path[] = "/tmp/quillmere-log-XXXXXX";
  fd_ = ::mkstemp(path);
  if (fd_ < 0) throw std::runtime_error("mkstemp failed");
  path_ = path;
  platform::setLogOutput(fd_);
}

LogCapture::~LogCapture() {
  // The log leaves the descriptor before it is closed, so no later line is written to a closed
  // one.
  platform::setLogOutput(STDERR_FILENO);
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::vector<std::string> LogCapture::lines() const {
  std::ifstream in(path_);
  std::vector<std::string> found;
  std::string line;
  // "YYYY/MM/DD HH:MM:SS " is 20 characters.
  while (std::getline(in, line)) found.push_back(line.size() >= 20 ? line.substr(20) : line);
  return found;
}

}  // namespace testsupport
