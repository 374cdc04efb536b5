#include "platform/utf8.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace platform::utf8 {
namespace {

// What Go's utf8.DecodeRuneInString gives for the sequence at the start of each input.
TEST(Utf8Decode, RefusesWhatGoRefusesOneByteAtATime) {
  const struct {
    std::string_view in;
    char32_t code;
    unsigned size;
    bool valid;
  } cases[] = {
      {std::string_view("\0", 1), 0, 1, true},
      {"A", U'A', 1, true},
      {"\x7f", 0x7F, 1, true},
      {"\xc2\x80", 0x80, 2, true},
      {"\xdf\xbf", 0x7FF, 2, true},
      {"\xe0\xa0\x80", 0x800, 3, true},
      {"\xed\x9f\xbf", 0xD7FF, 3, true},
      {"\xee\x80\x80", 0xE000, 3, true},
      {"\xef\xbf\xbd", 0xFFFD, 3, true},
      {"\xef\xbf\xbf", 0xFFFF, 3, true},
      {"\xf0\x90\x80\x80", 0x10000, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\xe2\x82\xac tail", 0x20AC, 3, true},
      {"\x80", kReplacement, 1, false},  // lone continuation byte
      {"\xbf\x80", kReplacement, 1, false},
      {"\xc0\x80", kReplacement, 1, false},          // overlong NUL
      {"\xc1\xbf", kReplacement, 1, false},          // overlong
      {"\xe0\x9f\xbf", kReplacement, 1, false},      // overlong
      {"\xf0\x8f\xbf\xbf", kReplacement, 1, false},  // overlong
      {"\xed\xa0\x80", kReplacement, 1, false},      // surrogate
      {"\xed\xbf\xbf", kReplacement, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", kReplacement, 1, false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kReplacement, 1, false},
      {"\xff", kReplacement, 1, false},
      {"\xc2", kReplacement, 1, false},  // truncated
      {"\xe2\x82", kReplacement, 1, false},
      {"\xf0\x90\x80", kReplacement, 1, false},
      {"\xc2\x41", kReplacement, 1, false},  // continuation missing
      {"\xe2\x28\xa1", kReplacement, 1, false},
      {"\xf0\x90\x28\xbc", kReplacement, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    const Rune r = decode(c.in, 0);
    EXPECT_EQ(static_cast<unsigned>(r.code), static_cast<unsigned>(c.code));
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.valid, c.valid);
  }
}

TEST(Utf8Decode, DecodesAtAnOffsetWithinTheView) {
  const std::string_view s = "a\xc3\xa9\xe2\x82";
  const Rune e = decode(s, 1);
  EXPECT_EQ(static_cast<unsigned>(e.code), 0xE9u);
  EXPECT_EQ(e.size, 2u);
  // The view ends inside the sequence, though the bytes beyond it would complete it.
  const std::string_view cut = std::string_view("\xe2\x82\xac").substr(0, 2);
  EXPECT_FALSE(decode(cut, 0).valid);
}

TEST(Utf8Append, EveryCodePointRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    append(s, c);
    const std::size_t want = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    const Rune r = decode(s, 0);
    if (r.code != c || r.size != want || s.size() != want || !r.valid) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
      break;
    }
  }
}

TEST(Utf8Valid, AndSanitizeAgree) {
  const struct {
    std::string_view in;
    bool valid;
    std::string_view sanitized;
  } cases[] = {
      {"", true, ""},
      {"plain ASCII text longer than eight bytes", true,
       "plain ASCII text longer than eight bytes"},
      {"caf\xc3\xa9 \xe6\x97\xa5", true, "caf\xc3\xa9 \xe6\x97\xa5"},
      {"12345678\xff", false, "12345678\xef\xbf\xbd"},
      {"\xe2\x82", false, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"a\xed\xa0\x80z", false, "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"},
      {"\xf0\x9f\x98\x80!", true, "\xf0\x9f\x98\x80!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(valid(c.in), c.valid);
    EXPECT_EQ(sanitize(c.in), c.sanitized);
  }
}

// ascii() reads whole words, the last one overlapping: one byte beyond ASCII anywhere in a text
// of any length, first and last bytes included, must be seen.
TEST(Utf8Ascii, SeesOneByteBeyondASCIIAtEveryPlace) {
  for (std::size_t n = 0; n <= 24; ++n) {
    std::string s(n, 'a');
    EXPECT_TRUE(ascii(s)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      for (const char high : {'\x80', '\xff'}) {
        s[at] = high;
        EXPECT_FALSE(ascii(s)) << n << " bytes, at " << at;
        EXPECT_FALSE(valid(s)) << n << " bytes, at " << at;  // a lone byte beyond ASCII
      }
      s[at] = '\x7f';
      EXPECT_TRUE(ascii(s)) << n << " bytes, at " << at;
      s[at] = 'a';
    }
  }
}

// valid() checks the common sequences itself and leaves the rest to decode(): every three bytes
// from a lead byte on, placed across the word boundaries of the ASCII scan, must get decode()'s
// verdict.
TEST(Utf8Valid, AgreesWithDecodingEverySequenceOfThreeBytes) {
  const auto byDecoding = [](std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      const Rune r = decode(s, i);
      if (!r.valid) return false;
      i += r.size;
    }
    return true;
  };
  for (const std::size_t before : {0U, 5U, 7U, 13U}) {
    std::string s(before, 'a');
    s.append("xyz");
    for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
      for (unsigned second = 0; second <= 0xFF; ++second) {
        for (unsigned third = 0; third <= 0xFF; third += (before == 0 ? 1 : 7)) {
          s[before] = static_cast<char>(lead);
          s[before + 1] = static_cast<char>(second);
          s[before + 2] = static_cast<char>(third);
          if (valid(s) != byDecoding(s)) {
            ADD_FAILURE() << before << " ASCII bytes, then " << std::hex << lead << " " << second
                          << " " << third;
            return;
          }
          // Cut short of the sequence's end.
          const std::string_view cut = std::string_view(s).substr(0, before + 2);
          if (valid(cut) != byDecoding(cut)) {
            ADD_FAILURE() << before << " ASCII bytes, then " << std::hex << lead << " " << second;
            return;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace platform::utf8
