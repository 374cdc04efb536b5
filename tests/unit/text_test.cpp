#include "tools/text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "platform/utf8.hpp"

namespace tools {
namespace {

struct Case {
  std::string_view in;
  std::string_view want;
};

TEST(ShortDate, GivesTheDayInTheTimestampsOwnOffset) {
  const Case cases[] = {
      {"2024-03-05T23:30:00-05:00", "2024-03-05"},
      {"2024-03-05T00:30:00+14:00", "2024-03-05"},
      {"2024-03-05T10:11:12.345Z", "2024-03-05"},
      {"2026-11-02T16:41:07.118-05:00", "2026-11-02"},
      {"2024-02-29T10:00:00Z", "2024-02-29"},
      // Anything that is not a valid RFC 3339 date-time comes back unchanged.
      {"", ""},
      {"2024-03-05", "2024-03-05"},
      {"yesterday", "yesterday"},
      {"2024-02-30T10:00:00Z", "2024-02-30T10:00:00Z"},
      {"2024-03-05 10:00:00Z", "2024-03-05 10:00:00Z"},
      {"2024-03-05T10:00:00", "2024-03-05T10:00:00"},
      {"2024-03-05T10:00:00Z\n", "2024-03-05T10:00:00Z\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shortDate(c.in), c.want);
  }
}

TEST(StripHTML, GivesOneLineOfPlainText) {
  const Case cases[] = {
      {"<p>Hello</p>&nbsp;<b>world</b>", "Hello world"},
      {"<p>one</p><p>two</p>", "onetwo"},  // adjacent blocks run together
      {"Fish &amp; chips", "Fish & chips"},
      {"1 &lt; 2", "1"},  // the decoded "<" opens a tag that never closes
      {"a &lt;b&gt; c", "a c"},
      {"a > b", "a b"},
      {"a>b", "ab"},
      {"a <<<b> c", "a c"},              // the first ">" closes, however many "<" came before
      {"a <b c=\"x>y\"> d", "a y\" d"},  // a stray ">" outside a tag is dropped
      {"x<unclosed tag and text", "x"},
      {"line one\nline two\r\n\tthree    four", "line one line two three four"},
      {"  \t leading and trailing \n ", "leading and trailing"},
      {"<div>\n  <br> \n</div>", ""},
      {"", ""},
      {" ", ""},
      {"a\u00a0\u2003\u3000b", "a b"},
      {"a&#x2028;b&#133;c", "a b…c"},     // &#133; is Windows-1252 for the ellipsis
      {"a\u0085b\u200bc", "a b\u200bc"},  // zero-width space is no white space
      {"a\vb\fc", "a b c"},
      {"<a href=\"https://example.com/?a=1&amp;b=2\">link</a> text", "link text"},
      {"Ines V. commented on <strong>“Kickoff notes”</strong>",
       "Ines V. commented on “Kickoff notes”"},
      {"<div>Looks good &amp; thanks!<br>See <a href=\"x\">this</a>.</div>",
       "Looks good & thanks!See this."},
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"<\xff>a\xc3", "a\uFFFD"},
      {"\xe2\x80 \xa8", "\uFFFD\uFFFD \uFFFD"},
      {"&lt;script&gt;alert(1)&lt;/script&gt;", "alert(1)"},
      {"caf\xc3\xa9 🚀", "café 🚀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stripHTML(c.in), c.want);
  }
}

bool hasDoubleOrEdgeBlank(const std::string& s) {
  return s.find("  ") != std::string::npos || (!s.empty() && (s.front() == ' ' || s.back() == ' '));
}

TEST(StripHTML, GivesValidUtf8ForEveryByte) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string byte(1, static_cast<char>(b));
    for (const std::string& in :
         {byte, "a" + byte + "b", "<p>x " + byte + " y</p>", "&" + byte + ";", "\xc3" + byte,
          "\xe2\x82" + byte, byte + "\xa9", "&#" + byte + "1;"}) {
      const std::string out = stripHTML(in);
      EXPECT_TRUE(platform::utf8::valid(out)) << out;
      EXPECT_FALSE(hasDoubleOrEdgeBlank(out)) << out;
    }
  }
}

TEST(RedactSecrets, MasksValuesAfterCredentialKeys) {
  const Case cases[] = {
      {"Password = hunter2", "Password = [REDACTED]"},
      {"password: hunter2 and more", "password: [REDACTED] and more"},
      {"PWD=abc", "PWD= [REDACTED]"},
      {"passwd :x", "passwd : [REDACTED]"},
      {"pass:=x", "pass: [REDACTED]"},  // the value runs to the next white space
      {"the password is hunter2", "the password is hunter2"},  // no separator
      {"passwords: hunter2", "passwords: hunter2"},            // no word boundary
      {"my_password: hunter2", "my_password: hunter2"},
      {"password2: hunter2", "password2: hunter2"},
      {"password:", "password:"},  // no value
      {"password: ", "password: "},
      {"x-password: hunter2", "x-password: [REDACTED]"},
      {"épassword: hunter2", "épassword: [REDACTED]"},           // word boundaries are ASCII
      {"password:\nhunter2 next", "password: [REDACTED] next"},  // \s spans lines
      {"password\v: hunter2", "password\v: hunter2"},            // \v is not \s
      {"password:\u00a0hunter2", "password: [REDACTED]"},        // nor is the no-break space
      {"password: h\u00e9llo wörld", "password: [REDACTED] wörld"},
      {"PAſſWORD: x", "PAſſWORD: [REDACTED]"},  // Unicode simple case folding
      {"a password: 1 b pwd= 2", "a password: [REDACTED] b pwd= [REDACTED]"},
      {"api key: abc", "api key: [REDACTED]"},
      {"API_KEY=abc", "API_KEY= [REDACTED]"},
      {"api-key = abc", "api-key = [REDACTED]"},
      {"apikey:abc", "apikey: [REDACTED]"},
      {"api__key: abc", "api__key: abc"},               // at most one character between the words
      {"api\u212aey: abc", "api\u212aey: [REDACTED]"},  // Kelvin sign folds to k
      {"access token: t", "access token: [REDACTED]"},
      {"Refresh_Token=t", "Refresh_Token= [REDACTED]"},
      {"auth-token: t", "auth-token: [REDACTED]"},
      {"client secret: s3cr3t!", "client secret: [REDACTED]"},
      {"secrets: s", "secrets: s"},
      {"Authorization: Bearer abc.def", "Authorization: [REDACTED]"},
      {"authorization=bearer\tabc", "authorization= [REDACTED]"},
      {"Authorization: Basic abc", "Authorization: Basic abc"},
      {"bearer bonds", "bearer [REDACTED]"},
      {"Use BEARER abc==def/+_~.- now", "Use BEARER [REDACTED] now"},
      {"bearer abc!def", "bearer [REDACTED]!def"},         // the token stops at other characters
      {"bearer a\u017fb\u212a c", "bearer [REDACTED] c"},  // (?i) folds the token class too
      {"bearer a\u00e9b", "bearer [REDACTED]\u00e9b"},
      {"bearer   ", "bearer   "},
      {"bearer: abc", "bearer: abc"},
      {"unbearer abc", "unbearer abc"},
      {"bearer\nabc", "bearer [REDACTED]"},
      {"nothing to see here", "nothing to see here"},
      {"", ""},
      // Earlier expressions run first; later ones see their output.
      {"secret: bearer xyz", "secret: [REDACTED] xyz"},
      {"token: Bearer abc", "token: Bearer [REDACTED]"},
      {"password=bearer abc", "password= [REDACTED] abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactSecrets(c.in), c.want);
  }
}

TEST(RedactSecrets, TreatsInvalidBytesAsCharacters) {
  const Case cases[] = {
      {"password: ab\xff"
       "cd rest",
       "password: [REDACTED] rest"},
      {"\xffpassword: x", "\xffpassword: [REDACTED]"},
      {"bearer ab\xff"
       "cd",
       "bearer [REDACTED]\xff"
       "cd"},
      {"a\xff b\xfe password: x \xc3", "a\xff b\xfe password: [REDACTED] \xc3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactSecrets(c.in), c.want);
  }
}

// The skip of expressions whose key words are absent assumes that no character outside ASCII
// except U+017F and U+212A matches an ASCII letter without regard to case.
TEST(RedactSecrets, OnlyLongSAndKelvinSignFoldToAsciiLetters) {
  std::string all;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c < 0xD800 || c > 0xDFFF) platform::utf8::append(all, c);
  }
  const re2::RE2 letter("(?i)([a-z])");
  re2::StringPiece rest(all);
  std::string found;
  std::string match;
  while (re2::RE2::FindAndConsume(&rest, letter, &match)) found += match;
  EXPECT_EQ(found, "\u017f\u212a");
}

}  // namespace
}  // namespace tools
