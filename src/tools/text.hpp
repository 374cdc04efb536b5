#pragma once

// Cleaning of upstream texts for the reports. Every function is pure, thread-safe, never fails
// and accepts any bytes.

#include <string>
#include <string_view>

namespace tools {

// The calendar day of an RFC 3339 date-time, as YYYY-MM-DD in the timestamp's own offset; any
// other text (empty, a date alone, a word) comes back unchanged.
[[nodiscard]] std::string shortDate(std::string_view s);

// An HTML fragment as one line of plain text: character references decoded, then everything from
// "<" to the next ">" dropped (an unclosed "<" drops the rest), then runs of Unicode white space
// collapsed to one blank and trimmed. Bytes outside valid UTF-8 become U+FFFD.
[[nodiscard]] std::string stripHTML(std::string_view s);

// s with the values after password, API key, token, secret and authorization keys, and bare
// bearer tokens, replaced by " [REDACTED]"; the key and its ":" or "=" stay as written.
[[nodiscard]] std::string redactSecrets(std::string_view s);

}  // namespace tools
