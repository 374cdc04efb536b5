#pragma once

// Standard reason phrases, the same words Go's net/http uses, for the replies the server writes
// and for upstream status lines that carry none (HTTP/2).

#include <string_view>

namespace platform {

// The phrase for a status code, or "" for a code without one.
[[nodiscard]] std::string_view statusText(int code);

}  // namespace platform
