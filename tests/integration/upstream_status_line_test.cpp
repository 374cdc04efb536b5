// The status part of a Basecamp error is the status line's own, down to an empty phrase.

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <gtest/gtest.h>

#include "app.hpp"
#include "support/fake_server.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"
#include "upstream/client.hpp"

namespace {

TEST(UpstreamStatusLineTest, TheErrorKeepsTheLinesPhraseEvenWhenItIsEmpty) {
  // A space after the code means the phrase is present but empty, so the message keeps the gap:
  // "404 : gone". With no space there is no phrase at all, and the standard "Not Found" stands in.
  const struct {
    const char* statusLine;
    const char* error;
  } cases[] = {
      {"HTTP/1.1 404 ", "Basecamp 404 : gone"},
      {"HTTP/1.1 404 Gone Fishing", "Basecamp 404 Gone Fishing: gone"},
      {"HTTP/1.1 404", "Basecamp 404 Not Found: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine);
    // The length 4 has to match the body "gone", or the reply would count as broken or cut short.
    testsupport::RawServer raw(std::string(c.statusLine) +
                               "\r\nContent-Length: 4\r\nConnection: close\r\n\r\ngone");
    testsupport::TempDir dir;
    App app(testsupport::defaultConfig(dir.path()), Origins{raw.url(), raw.url()});
    {
      const std::unique_lock lock(app.mu);
      app.tok = TokenState{"tok-1", "", 0, 7, "Kestrel"};
    }
    // Both kinds must give the same message; they differ in how they treat long or broken error
    // bodies, not in the status part.
    for (const auto kind : {upstream::Fetch::kRecord, upstream::Fetch::kPage}) {
      const auto response = upstream::fetch(app, {}, raw.url() + "/7/projects.json", kind);
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().message, c.error);
    }
  }
}

}  // namespace
