#pragma once

// Escapes that keep outside text on one line of a log or an error message, written the way Go
// writes them (\x and two lower-case hex digits).

#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";

// The C0 control bytes and DEL: the bytes that could end a line or forge one.
[[nodiscard]] constexpr bool isControlByte(unsigned char b) { return b < 0x20 || b == 0x7F; }

// Appends b as \xhh.
void appendHexEscape(std::string& out, unsigned char b);

// What appendEscapedControls does with " and \.
enum class QuoteMarks : bool { kKept, kEscaped };

// Appends s with each control byte as \xhh; with QuoteMarks::kEscaped also a backslash before
// each " and \, so that the result can stand between double quotes. Other bytes are kept as
// they are, non-ASCII ones included.
void appendEscapedControls(std::string& out, std::string_view s, QuoteMarks quotes);

}  // namespace platform
