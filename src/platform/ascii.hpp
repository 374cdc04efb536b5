#pragma once

// ASCII character classes, hex digits and letter case, for protocol texts (header names, hosts,
// dates, escapes, key words) where no other letter or digit counts. Every function takes any
// byte; bytes from 0x80 up belong to no class here.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::ascii {

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

[[nodiscard]] constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

[[nodiscard]] constexpr bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

[[nodiscard]] constexpr bool isAlphanumeric(char c) { return isDigit(c) || isLetter(c); }

// The value of a hex digit in either case, or -1 for any other byte.
[[nodiscard]] constexpr int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Space, tab, line feed, vertical tab, form feed and carriage return (C's isspace in the "C"
// locale).
[[nodiscard]] constexpr bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The C0 control bytes and DEL: the bytes that could end a line or forge one.
[[nodiscard]] constexpr bool isControl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

// A token character of HTTP (RFC 9110 tchar): what methods and header names consist of.
[[nodiscard]] constexpr bool isTokenChar(char c) {
  return isAlphanumeric(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A non-empty run of token characters.
[[nodiscard]] constexpr bool isToken(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, isTokenChar);
}

// Appends the low `digits` hex digits of value, most significant first, in lower case.
inline void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHexDigits[(value >> shift) & 0xFU]);
  }
}

[[nodiscard]] constexpr char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// s without the given bytes at either end (by default the blanks of HTTP fields).
[[nodiscard]] constexpr std::string_view trimmed(std::string_view s,
                                                 std::string_view blanks = " \t") {
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

[[nodiscard]] inline std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

[[nodiscard]] inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace platform::ascii
