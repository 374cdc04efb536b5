// Bodies from both upstream origins are read up to the cap after decompression, whatever their
// kind, so a hostile answer cannot grow the process's memory beyond a small multiple of it.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app.hpp"
#include "auth/refresh.hpp"
#include "platform/http_client.hpp"
#include "support/fake_server.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"
#include "upstream/client.hpp"

namespace {

using testsupport::FakeReply;
using testsupport::FakeServer;
using testsupport::TempDir;

constexpr std::int64_t kAccount = 4242;
constexpr std::size_t kMiB = std::size_t{1024} * 1024;
// The expanded size of every hostile body below: far beyond the cap.
constexpr std::size_t kExpanded = 300 * kMiB;
// ThreadSanitizer keeps shadow memory beside every byte the program touches, about twice as much.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kShadowFactor = 3;
#else
constexpr std::size_t kShadowFactor = 1;
#endif
// Growth of peak memory allowed while one such body is read and refused: the cap a few times
// over, and far from both the expanded size and the noise of the rest of the process.
constexpr std::size_t kAllowedGrowth = 120 * kMiB * kShadowFactor;

struct Record {
  std::string Name;
};

}  // namespace

template <>
struct platform::json::Fields<Record> {
  static constexpr std::string_view name = "Record";
  static constexpr auto list = std::tuple{field("name", &Record::Name)};
};

namespace {

std::size_t statusBytes(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
  }
  ADD_FAILURE() << key << " missing from /proc/self/status";
  return 0;
}

// How much the peak resident memory rose above the current figure while `run` ran.
std::size_t peakGrowth(const std::function<void()>& run) {
  // "5" resets VmHWM to the current resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t before = statusBytes("VmRSS");
  run();
  const std::size_t peak = statusBytes("VmHWM");
  return peak > before ? peak - before : 0;
}

// A gzip answer of about 300 KiB that expands to `prefix` and then kExpanded letters.
FakeReply bomb(int status, const std::string& prefix) {
  std::string expanded = prefix;
  expanded.resize(kExpanded, 'a');
  return testsupport::reply(status, testsupport::gzipCompress(expanded),
                            {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}});
}

class BodyLimitTest : public ::testing::Test {
 protected:
  BodyLimitTest() : app(testsupport::defaultConfig(dir.path()), Origins{api.url(), tokens.url()}) {}

  void connect(std::int64_t expiresAt, std::string refresh) {
    const std::unique_lock lock(app.mu);
    app.tok = TokenState{"tok-1", std::move(refresh), expiresAt, kAccount, "Kestrel"};
  }

  TempDir dir;
  FakeServer api;
  FakeServer tokens;
  App app;
  platform::Context ctx;
};

TEST_F(BodyLimitTest, EveryBodyIsCutAtTheCapAfterDecompression) {
  const std::string cutError = "unexpected end of JSON input";
  const std::string errorStart = R"({"error":")";
  const std::string refreshError =
      "refresh failed: " + errorStart + std::string(platform::kBodyLimit - errorStart.size(), 'a');
  const std::string recordURL = fmt::format("{}/{}/projects/1.json", api.url(), kAccount);
  const auto readRecord = [&] {
    const auto read = upstream::fetch(app, ctx, recordURL, upstream::Fetch::kRecord);
    return read ? read->body.size() : 0;
  };
  const auto readTokenReply = [&] {
    const auto read = auth::postTokenForm(app, ctx, {{"type", "refresh"}});
    return read ? read->body.size() : 0;
  };
  const auto getRecord = [&] {
    Record record;
    return upstream::getJSON(app, ctx, "/projects/1.json", record);
  };
  // An expired token with a refresh token sends the refresh before the record is asked for.
  const auto refresh = [&]() -> platform::Status {
    auto token = auth::validToken(app, ctx);
    if (!token) return std::unexpected(token.error());
    return {};
  };
  const struct {
    const char* name;
    FakeReply apiAnswer;
    FakeReply tokenAnswer;
    bool expired;
    std::function<std::size_t()> read;
    std::function<platform::Status()> operation;
    std::string error;
  } cases[] = {
      {"successful record", bomb(200, R"({"name":")"), {}, false, readRecord, getRecord, cutError},
      {"successful token reply",
       {},
       bomb(200, R"({"access_token":")"),
       true,
       readTokenReply,
       refresh,
       cutError},
      {"token error reply", {}, bomb(500, errorStart), true, readTokenReply, refresh, refreshError},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.route("GET", fmt::format("/{}/projects/1.json", kAccount), c.apiAnswer);
    tokens.route("POST", "/authorization/token", c.tokenAnswer);
    connect(c.expired ? 1 : 0, "refresh-1");

    std::size_t bodySize = 0;
    const std::size_t growth = peakGrowth([&] { bodySize = c.read(); });
    EXPECT_EQ(bodySize, platform::kBodyLimit);
    EXPECT_LT(growth, kAllowedGrowth) << growth / kMiB << " MiB";

    const auto failed = c.operation();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message.size(), c.error.size());
    EXPECT_TRUE(failed.error().message == c.error) << failed.error().message.substr(0, 80);
  }
}

}  // namespace
