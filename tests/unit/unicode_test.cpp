#include "platform/unicode.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(IsSpace, KnowsEveryUnicodeWhiteSpaceCharacter) {
  const std::vector<char32_t> spaces = {U'\t',  U'\n',  U'\v',  U'\f',  U'\r',  U' ',   0x0085,
                                        0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                        0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                        0x2029, 0x202F, 0x205F, 0x3000};
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (isSpace(c)) ++count;
  }
  EXPECT_EQ(count, static_cast<int>(spaces.size()));
  for (const char32_t c : spaces) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(isSpace(c));
  }
}

TEST(IsSpace, RejectsLookAlikes) {
  // Zero-width space, word joiner, BOM, U+180E (no longer white space), the file separators.
  for (const char32_t c : {0x200B, 0x2060, 0xFEFF, 0x180E, 0x1C, 0x1F, 0x00}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(isSpace(c));
  }
}

TEST(TrimSpace, StripsUnicodeWhiteSpaceAtBothEnds) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"abc", "abc"},
      {"  a b  ", "a b"},
      {"\u00a0\u3000x\u2028", "x"},
      {"\u0085x y\u202f", "x y"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {" \xff ", "\xff"},                  // an invalid byte is kept as content
      {"\xc2 ", "\xc2"},                   // a truncated sequence too
      {"\xc2\xa0\xc2", "\xc2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

TEST(ToLower, UsesSimpleLowerCaseMapping) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"Hello WORLD 42", "hello world 42"},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"ΣΑΣ", "σασ"},  // no final-sigma context rule
      {"İ", "i"},      // simple mapping of U+0130, without the combining dot
      {"ẞ", "ß"},
      {"\u212a", "k"},       // Kelvin sign
      {"ǅ", "ǆ"},            // title case
      {"Straße", "straße"},  // no full mapping to "ss"
      {"a\xff"
       "B",
       "a\uFFFDb"},
      {"\xe2\x82", "\uFFFD\uFFFD"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"😀", "😀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toLower(c.in), c.want);
  }
}

// Go's unicode.IsPrint at the edges its documentation names.
TEST(IsPrint, MatchesGoOnLettersMarksNumbersPunctuationSymbolsAndTheAsciiSpace) {
  const struct {
    char32_t c;
    bool want;
  } cases[] = {
      {U' ', true},    {U'a', true},     {U'~', true},      {0x00E9, true},    {0x0301, true},
      {0x0664, true},  {0x00BD, true},   {0x2014, true},    {0x20AC, true},    {0x1F600, true},
      {0xFFFD, true},  {0x3042, true},   {0x0000, false},   {U'\t', false},    {U'\n', false},
      {0x007F, false}, {0x0085, false},  {0x00A0, false},   {0x00AD, false},   {0x1680, false},
      {0x2000, false}, {0x200B, false},  {0x2028, false},   {0x2029, false},   {0x202F, false},
      {0x3000, false}, {0xD800, false},  {0xE000, false},   {0xFEFF, false},   {0xFFFE, false},
      {0x0378, false}, {0xE0001, false}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(isPrint(c.c), c.want);
  }
}

}  // namespace
}  // namespace platform
