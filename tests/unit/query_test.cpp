/*
 * Checks the helpers that read one value from a query string, write a form body, undo percent
 * escapes and escape a path.
 */
#include "platform/query.hpp"

#include <gtest/gtest.h>

namespace {

TEST(QueryValue, TakesTheFirstDecodedValueAndSkipsMalformedPairs) {
  // A missing key and an empty value both give an empty string. A pair with a broken escape or a
  // semicolon is dropped whole, so key=%zz&key=good gives good. Keys are decoded before they are
  // compared, which lets k%65y match key.
  const struct {
    const char* query;
    const char* key;
    const char* value;
  } cases[] = {
      {"key=abc", "key", "abc"},
      {"key=a+b%20c", "key", "a b c"},
      {"key=first&key=second", "key", "first"},
      {"other=1&key=", "key", ""},
      {"key", "key", ""},
      {"", "key", ""},
      {"key=%zz&key=good", "key", "good"},
      {"key=a;b&key=good", "key", "good"},
      {"k%65y=decoded", "key", "decoded"},
      {"&&key=x&&", "key", "x"},
      {"key=%", "key", ""},
      {"KEY=upper", "key", ""},
      {"key=a=b", "key", "a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(platform::queryValue(c.query, c.key), c.value);
  }
}

TEST(FormEncode, SortsKeysAndEscapesLikeAForm) {
  EXPECT_EQ(platform::formEncode({{"type", "refresh"},
                                  {"client_secret", "s e/c+r&e=t"},
                                  {"refresh_token", "BAh~x.y_z-1"},
                                  {"client_id", ""}}),
            "client_id=&client_secret=s+e%2Fc%2Br%26e%3Dt&refresh_token=BAh~x.y_z-1&type=refresh");
  // Escaping goes byte by byte, so the two UTF-8 bytes of é become %C3%A9.
  EXPECT_EQ(platform::formEncode({{"k", "caf\xc3\xa9\n"}}), "k=caf%C3%A9%0A");
}

TEST(PercentDecode, RejectsBrokenEscapes) {
  EXPECT_EQ(platform::percentDecode("a%2Fb+c", false), "a/b+c");
  // The flag turns + into a blank, as forms need; without it + stays.
  EXPECT_EQ(platform::percentDecode("a%2fb+c", true), "a/b c");
  EXPECT_EQ(platform::percentDecode("%4", false), std::nullopt);
  EXPECT_EQ(platform::percentDecode("%g0", false), std::nullopt);
  EXPECT_EQ(platform::percentDecode("100%", false), std::nullopt);
}

TEST(PathEscape, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(platform::pathEscape("/a b/<c>/d;e=f@g$h&i+j,k:l~m"),
            "/a%20b/%3Cc%3E/d;e=f@g$h&i+j,k:l~m");
  // Left raw, ? or # would end the path and start a query or fragment.
  EXPECT_EQ(platform::pathEscape("/\xc3\xa9?#"), "/%C3%A9%3F%23");
}

}  // namespace
