#pragma once

// Status codes: the standard reason phrases, the same words Go's net/http uses, for the replies
// the server writes and for upstream status lines that carry none (HTTP/2); and which codes
// report success.

#include <string_view>

namespace platform {

// The phrase for a status code, or "" for a code without one.
[[nodiscard]] std::string_view statusText(int code);

// A 2xx code: the answer is the one asked for. Any other code, 1xx and 3xx included, is not.
[[nodiscard]] constexpr bool isSuccess(int code) { return code >= 200 && code <= 299; }

}  // namespace platform
