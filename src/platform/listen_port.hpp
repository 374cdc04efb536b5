#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform {

// The port of a listen address as the resolver should see it, by Go's rule: a number (with an
// optional sign) must lie in 0..65535 and is given back in plain decimal; other text is a
// service name and comes back unchanged. An impossible number fails with Go's listener text,
// e.g. "listen tcp: address 70000: invalid port", never a port taken modulo 65536.
[[nodiscard]] Result<std::string> listenPort(std::string_view port);

}  // namespace platform
