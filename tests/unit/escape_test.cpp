#include "platform/escape.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using platform::QuoteMarks;

std::string escaped(std::string_view s, QuoteMarks quotes) {
  std::string out = "[";
  platform::appendEscapedControls(out, s, quotes);
  return out;
}

TEST(EscapedControls, WritesControlBytesAsHexAndQuoteMarksOnRequest) {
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
    for (const char c : out) EXPECT_FALSE(platform::isControlByte(static_cast<unsigned char>(c)));
    EXPECT_EQ(out.size(), platform::isControlByte(static_cast<unsigned char>(b)) ? 5u : 2u);
  }
}

}  // namespace
