/*
 * Checks the ASCII character helpers, exhaustively over the 256 byte values where a class is
 * concerned and by chosen edge cases elsewhere. The C library's classification functions serve as
 * the independent reference, which holds as long as the process stays in the "C" locale.
 */
#include "platform/ascii.hpp"

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace platform::ascii {
namespace {

// Every byte, checked against C's classes in the "C" locale, which know ASCII only.
TEST(Ascii, ClassesAgreeWithTheCLocaleForEveryByte) {
  // The loop counts in int because the C functions take the value of an unsigned char; where char
  // is signed, passing c itself would hand them negative numbers from 128 up.
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const auto c = static_cast<char>(b);
    EXPECT_EQ(isDigit(c), std::isdigit(b) != 0);
    EXPECT_EQ(isLetter(c), std::isalpha(b) != 0);
    EXPECT_EQ(isAlphanumeric(c), std::isalnum(b) != 0);
    EXPECT_EQ(isSpace(c), std::isspace(b) != 0);
    EXPECT_EQ(isControl(c), std::iscntrl(b) != 0);
    EXPECT_EQ(hexValue(c) >= 0, std::isxdigit(b) != 0);
    EXPECT_EQ(lower(c), static_cast<char>(std::tolower(b)));
  }
}

TEST(Ascii, HexValueReadsEitherCase) {
  for (int v = 0; v < 16; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(hexValue(kLowerHexDigits[v]), v);
    EXPECT_EQ(hexValue(kUpperHexDigits[v]), v);
  }
  // These are the neighbours of the valid ranges: / and : enclose the digits, @ and ` come just
  // before A and a, G and g just after F and f. The explicit length 10 keeps the final NUL in the
  // view.
  for (const char c : std::string_view("gG/:@`xX \0", 10)) EXPECT_EQ(hexValue(c), -1) << c;
}

TEST(Ascii, TokenCharactersAreExactlyTheHttpSet) {
  // RFC 9110: tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." / "^" / "_" /
  // "`" / "|" / "~" / DIGIT / ALPHA
  const std::string symbols = "!#$%&'*+-.^_`|~";
  int count = 0;
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const auto c = static_cast<char>(b);
    const bool want = std::isalnum(b) != 0 || symbols.find(c) != std::string::npos;
    EXPECT_EQ(isTokenChar(c), want);
    if (isTokenChar(c)) ++count;
  }
  // 10 digits, 52 letters and 15 symbols make 77; a symbol missing from or repeated in the list
  // above would show here.
  EXPECT_EQ(count, 10 + 52 + 15);
}

// One bad character anywhere refuses the whole string, and so does an empty one. The length given
// for "a\0" keeps its NUL, which a plain literal would lose.
TEST(Ascii, TokensAreNonEmptyRunsOfTokenCharacters) {
  const struct {
    std::string_view in;
    bool want;
  } cases[] = {
      {"GET", true},        {"X-Custom_Header.v2", true}, {"!#$%&'*+-.^_`|~", true},
      {"", false},          {"Bad Name", false},          {"Name:", false},
      {"a\tb", false},      {"caf\xc3\xa9", false},       {std::string_view("a\0", 2), false},
      {"(comment)", false}, {"\"quoted\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(isToken(c.in), c.want);
  }
}

// The digit count is exact: 0x1ABC in 2 digits loses its high part and gives "bc", while 0x80 in 4
// is padded to "0080".
TEST(Ascii, AppendHexWritesTheLowDigitsInLowerCase) {
  const struct {
    std::uint32_t value;
    int digits;
    std::string_view want;
  } cases[] = {
      {0, 2, "00"},
      {0xAB, 2, "ab"},
      {0x1F, 2, "1f"},
      {0x1ABC, 2, "bc"},
      {0xFEFF, 4, "feff"},
      {0x80, 4, "0080"},
      {0x10FFFF, 8, "0010ffff"},
      {0xFFFFFFFF, 8, "ffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Starting from "x" shows that the digits are appended and earlier content is kept.
    std::string out = "x";
    appendHex(out, c.value, c.digits);
    EXPECT_EQ(out, "x" + std::string(c.want));
  }
}

TEST(Ascii, CaseFoldsOnlyAsciiLetters) {
  EXPECT_EQ(lowered("Content-TYPE \xc3\x89 [@Z]"), "content-type \xc3\x89 [@z]");
  EXPECT_TRUE(equalsIgnoringCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(equalsIgnoringCase("Content-Length", "Content-Lengt"));
  // The second bytes, 0x89 and 0xA9, differ only by 0x20, so folding by that bit without a letter
  // check would make them equal.
  EXPECT_FALSE(equalsIgnoringCase("\xc3\x89", "\xc3\xa9"));
  EXPECT_FALSE(equalsIgnoringCase("[", "{"));  // 0x5B and 0x7B differ by the case bit only
}

}  // namespace
}  // namespace platform::ascii
