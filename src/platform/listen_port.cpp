/*
 * Tells numeric ports from service names in one pass: the first non-digit returns the whole text,
 * sign included, and the range is checked only after the last digit.
 */
#include "platform/listen_port.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace platform {

Result<std::string> listenPort(std::string_view port) {
  std::string_view digits = port;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Any value past 65535 is refused alike, so counting can stop there.
  constexpr std::uint32_t kMaxPort = 65535;
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::string(port);
    // Growth ends at 655359 at most, so a long digit string cannot wrap.
    if (value <= kMaxPort) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > kMaxPort || (negative && value != 0)) {
    return fail(fmt::format("listen tcp: address {}: invalid port", port));
  }
  // Without digits, as in "" or "+", this gives "0"; "+080" gives "80".
  return std::to_string(value);
}

}  // namespace platform
