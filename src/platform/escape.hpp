#pragma once

// Escapes that keep outside text on one line of a log or an error message, written the way Go
// writes them.

#include <string>
#include <string_view>

#include "platform/ascii.hpp"

namespace platform {

// Appends b as \xhh (two lower-case hex digits).
void appendHexEscape(std::string& out, unsigned char b);

// What appendEscapedControls does with " and \.
enum class QuoteMarks : bool { kKept, kEscaped };

// Appends s with each control byte (ascii::isControl) as \xhh; with QuoteMarks::kEscaped also a
// backslash before each " and \. Other bytes are kept as they are, non-ASCII ones included.
void appendEscapedControls(std::string& out, std::string_view s, QuoteMarks quotes);

// s as a double-quoted literal, byte for byte what Go's strconv.Quote (the %q verb) writes:
// printable characters (isPrint) stay, " and \ get a backslash, the others become \a \b \f \n
// \r \t \v, \xhh (other C0 controls and DEL), \uhhhh or \Uhhhhhhhh; each byte outside valid
// UTF-8 becomes \xhh. The result is valid UTF-8 on one line.
[[nodiscard]] std::string goQuote(std::string_view s);

}  // namespace platform
