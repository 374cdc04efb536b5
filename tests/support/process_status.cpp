#include "support/process_status.hpp"

#include <fstream>
#include <string>

namespace testsupport {

std::int64_t statusFigure(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow directly, so "Vm" does not match "VmRSS:".
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      // stoll skips the blanks before the number and stops at a unit such as " kB".
      return std::stoll(line.substr(key.size() + 1));
    }
  }
  return -1;
}

bool resetPeakResident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace testsupport
