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

TEST(Quote, WritesGoQuotedLiterals) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"list_projects", R"("list_projects")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"basecamp_list_projects ", R"("basecamp_list_projects ")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00", 1), R"("\x00")"},
      {"\x01", R"("\x01")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"é", R"("é")"},
      {"日本語", R"("日本語")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},  // truncated sequence
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\u0080", R"("\u0080")"},
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},  // soft hyphen: format character
      {"\u200b", R"("\u200b")"},
      {"\u2028", R"("\u2028")"},
      {"\u3000", R"("\u3000")"},
      {"\ue000", R"("\ue000")"},  // private use
      {"\ufeff", R"("\ufeff")"},
      {"\uffff", R"("\uffff")"},  // noncharacter
      {"\ufffd", "\"\ufffd\""},   // the replacement character itself is printable
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"e\u0301", "\"e\u0301\""},  // combining mark is printable
      {"\u0378", R"("\u0378")"},   // unassigned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace platform
