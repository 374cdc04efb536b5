/*
 * Checks that platform::originOf reduces a URL to scheme, host and port, and fails for URLs whose
 * scheme is missing or not supported. In the accepted cases scheme and host come out in lower
 * case, the port is written even where the URL leaves it out, and user info and path are dropped.
 */
#include <gtest/gtest.h>

#include "platform/http_client.hpp"

namespace {

// The host is what follows the "@", whatever the user info looks like, and an IPv6 address keeps
// its brackets.
TEST(OriginOf, GivesSchemeHostAndPortAsTheClientWouldConnect) {
  const struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://3.basecampapi.com/1/projects.json", "https://3.basecampapi.com:443"},
      {"HTTPS://3.BasecampAPI.com/1/projects.json", "https://3.basecampapi.com:443"},
      {"https://3.basecampapi.com:443/x", "https://3.basecampapi.com:443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1/x", "http://127.0.0.1:80"},
      {"https://user:pw@3.basecampapi.com/x", "https://3.basecampapi.com:443"},
      {"https://3.basecampapi.com@evil.example/x", "https://evil.example:443"},
      {"http://[::1]:9/x", "http://[::1]:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto origin = platform::originOf(c.url);
    // Stops the test before an absent origin is dereferenced.
    ASSERT_TRUE(origin) << origin.error().message;
    EXPECT_EQ(*origin, c.origin);
  }
}

// A URL without "://" counts as having no scheme, so its host is not quoted in the message.
TEST(OriginOf, FailsWithTheClientsWordingForURLsItWouldNotSend) {
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"/1/projects.json?page=2", R"(unsupported protocol scheme "")"},
      {"", R"(unsupported protocol scheme "")"},
      {"ftp://3.basecampapi.com/x", R"(unsupported protocol scheme "ftp")"},
      {"3.basecampapi.com/x", R"(unsupported protocol scheme "")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto origin = platform::originOf(c.url);
    ASSERT_FALSE(origin);
    EXPECT_EQ(origin.error().message, c.error);
  }
}

}  // namespace
