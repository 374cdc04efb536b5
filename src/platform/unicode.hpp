#pragma once

// Unicode helpers over UTF-8 text: white space, printable characters and simple lower-casing.
// Every function accepts any bytes; a byte outside valid UTF-8 is handled as stated per function.

#include <string>
#include <string_view>

namespace platform {

// True for a character with the Unicode White_Space property (tab, line feed, vertical tab, form
// feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
[[nodiscard]] bool isSpace(char32_t c);

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020. Other spaces,
// controls, format characters (U+00AD soft hyphen among them), surrogates, private-use,
// unassigned code points and noncharacters are not printable.
[[nodiscard]] bool isPrint(char32_t c);

// s without leading and trailing white space; an invalid UTF-8 byte is not white space.
[[nodiscard]] std::string_view trimSpace(std::string_view s);

// s with each character replaced by its simple lower-case mapping; an invalid UTF-8 byte becomes
// U+FFFD.
[[nodiscard]] std::string toLower(std::string_view s);

}  // namespace platform
