/*
 * Checks two ways of making text fit on one line: appendEscapedControls, which rewrites control
 * bytes and, on request, quote marks and backslashes, and goQuote, which must give what Go's
 * quoting gives. Tables fix exact results for chosen inputs. Sweeps over all byte values and all
 * Unicode scalar values then check the general rule, taking platform::isPrint and ascii::isControl
 * as the measure of what may stay unescaped.
 */
#include "platform/escape.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace {

using platform::QuoteMarks;

std::string escaped(std::string_view s, QuoteMarks quotes) {
  // The bracket stands for text already in the buffer. It must still be there afterwards, which
  // shows that the call appends and does not overwrite.
  std::string out = "[";
  platform::appendEscapedControls(out, s, quotes);
  return out;
}

TEST(EscapedControls, WritesControlBytesAsHexAndQuoteMarksOnRequest) {
  // Bytes from 0x80 up pass through in both modes, even where they are not valid UTF-8. The row
  // with a zero byte passes its length, since a string built from the bare literal would end at
  // that byte.
  const struct {
    std::string in;
    std::string kept;     // QuoteMarks::kKept
    std::string escaped;  // QuoteMarks::kEscaped
  } cases[] = {
      {"", "[", "["},
      {"plain /path?q=1", "[plain /path?q=1", "[plain /path?q=1"},
      {"a\nb\r\tc", "[a\\x0ab\\x0d\\x09c", "[a\\x0ab\\x0d\\x09c"},
      {std::string("\0\x1f\x20\x7f", 4), "[\\x00\\x1f \\x7f", "[\\x00\\x1f \\x7f"},
      {"say \"hi\" \\ ok", "[say \"hi\" \\ ok", "[say \\\"hi\\\" \\\\ ok"},
      {"caf\xc3\xa9 \xff\x80", "[caf\xc3\xa9 \xff\x80", "[caf\xc3\xa9 \xff\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escaped(c.in, QuoteMarks::kKept), c.kept);
    EXPECT_EQ(escaped(c.in, QuoteMarks::kEscaped), c.escaped);
  }
}

TEST(EscapedControls, NoByteLeftCanBreakALine) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string in(1, static_cast<char>(b));
    const std::string out = escaped(in, QuoteMarks::kKept);
    for (const char c : out) EXPECT_FALSE(platform::ascii::isControl(c));
    // A control byte gives the bracket and four characters such as `\x0a`, five in all; another
    // byte gives the bracket and itself, two.
    EXPECT_EQ(out.size(), platform::ascii::isControl(static_cast<char>(b)) ? 5u : 2u);
  }
}

TEST(GoQuote, WritesWhatGoQuoteWrites) {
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
      // Examples from Go's documentation and its tests.
      {"\"Fran & Freddie's Diner\t\u263a\"", "\"\\\"Fran & Freddie's Diner\\t\u263a\\\"\""},
      {"Hello, \u4e16\u754c", "\"Hello, \u4e16\u754c\""},
      {"\x04", R"("\x04")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u1680", R"("\u1680")"},
      {"\u0600", R"("\u0600")"},  // Arabic number sign: format character
      {"\U0001D11E", "\"\U0001D11E\""},
      {"\xef\xbf\xbd\xff", "\"\ufffd\\xff\""},
      {"\x80\x80", R"("\x80\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},  // truncated three-byte sequence: two bad bytes
      {"\xe2\x82\xac", "\"\u20ac\""},
      {"GET\r\nHost: x", R"("GET\r\nHost: x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(platform::goQuote(c.in), c.want);
  }
}

TEST(GoQuote, EveryCharacterStaysOnOneLineAndEscapesNameItsCodePoint) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values and have no valid UTF-8 form, so they cannot serve as input
    // here.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string in;
    platform::utf8::append(in, c);
    const std::string out = platform::goQuote(in);
    std::string want;
    if (c == U'"' || c == U'\\') {
      want = "\"\\" + in + "\"";
    } else if (platform::isPrint(c)) {
      want = "\"" + in + "\"";
    } else if (c >= 0x80) {
      want = c < 0x10000 ? fmt::format("\"\\u{:04x}\"", static_cast<unsigned>(c))
                         : fmt::format("\"\\U{:08x}\"", static_cast<unsigned>(c));
    } else {
      // Below 0x80 the start alone is compared: output that begins with a quote and a backslash
      // counts as wanted, and other output is set against a text it cannot equal, which makes the
      // check below fail.
      want = out.starts_with("\"\\") ? out : "a C0 control or DEL as \\a..\\v or \\xhh";
    }
    if (out != want || std::ranges::any_of(out, platform::ascii::isControl) ||
        !platform::utf8::valid(out)) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << ": " << out;
      // One broken rule could otherwise report a failure for up to a million characters.
      break;
    }
  }
}

}  // namespace
