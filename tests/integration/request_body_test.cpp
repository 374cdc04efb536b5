// A request whose head decides the answer (no route, no key, wrong method, foreign origin) is
// answered before its body is read; the bodies that are read fit one budget for the server, so
// a thousand clients announcing large bodies cannot make it hold more than that.

#include <chrono>
#include <cstddef>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp/endpoint.hpp"
#include "platform/body_budget.hpp"
#include "service.hpp"
#include "support/process_status.hpp"
#include "support/raw_client.hpp"
#include "support/service_fixture.hpp"

namespace {

using testsupport::buildRequest;
using testsupport::RawConnection;
using testsupport::request;
using testsupport::RunningService;

constexpr std::size_t kMiB = std::size_t{1024} * 1024;
constexpr std::size_t kDrainLimit = std::size_t{256} * 1024;
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kPong = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
const std::string kBusy = "{\"error\":\"server busy\"}\n";

// A ping padded with blanks to exactly size bytes.
std::string pingOfSize(std::size_t size) {
  std::string body(kPing.substr(0, kPing.size() - 1));
  body.resize(size - 1, ' ');
  return body + "}";
}

// A request head announcing a body of length bytes, with extra header lines.
std::string head(std::string_view method, std::string_view target, std::size_t length,
                 std::string_view fields = {}) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: x\r\n{}Content-Length: {}\r\n\r\n", method, target,
                     fields, length);
}

Config keyed() {
  Config cfg = testsupport::defaultConfig();
  cfg.MCPKey = "k";
  return cfg;
}

TEST(EarlyReplies, TheHeadAloneAnswersBeforeALargeBodyIsSent) {
  RunningService service(keyed());
  const struct {
    std::string method;
    std::string target;
    std::string fields;
    int status;
    std::string body;
    std::string logged;
  } cases[] = {
      {"POST", "/nope", "", 404, "404 page not found\n", "POST /nope"},
      {"POST", "/mcp", "", 401, "{\"error\":\"unauthorized\"}\n", "POST /mcp"},
      {"POST", "/mcp?key=wrong", "Authorization: Bearer wrong\r\n", 401,
       "{\"error\":\"unauthorized\"}\n", "POST /mcp"},
      {"PUT", "/mcp?key=k", "", 405, "", "PUT /mcp"},
      {"POST", "/mcp?key=k", "Origin: https://evil.example\r\n", 403,
       "{\"error\":\"forbidden origin\"}\n", "POST /mcp"},
      {"GET", "/mcp", "Authorization: Bearer k\r\nAccept: text/event-stream\r\n", 405, "",
       "GET /mcp"},
      {"POST", "/health/", "", 404, "404 page not found\n", "POST /health/"},
  };
  std::size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.fields);
    RawConnection conn(service.port());
    // The body is never sent: the reply must come all the same.
    ASSERT_TRUE(conn.send(head(c.method, c.target, mcp::kMaxBody, c.fields)));
    const auto reply = conn.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    // Too much body is left to drain: the connection ends with this reply.
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(conn.waitClosed());
    EXPECT_EQ(service.bodyBytesHeld(), 0U);
    ASSERT_TRUE(service.waitForLogLines(++lines));
    EXPECT_TRUE(
        std::regex_match(service.logLines().back(), std::regex(c.logged + R"( (0s|\d+ms))")))
        << service.logLines().back();
  }
}

TEST(EarlyReplies, ASmallUnreadBodyIsDrainedAndALargeOneEndsTheConnection) {
  RunningService service(testsupport::defaultConfig());
  const std::string x(kDrainLimit + 1, 'x');
  const struct {
    std::string name;
    std::string fields;  // framing of the body
    std::string sentWithHead;
    std::string sentAfter;  // only when the connection stays: the rest of the body
    bool kept;
  } cases[] = {
      {"a short body", "Content-Length: 1000\r\n", x.substr(0, 400), x.substr(0, 600), true},
      {"a short chunked body", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n", "0\r\n\r\n",
       true},
      {"a body just under the limit", fmt::format("Content-Length: {}\r\n", kDrainLimit - 1),
       x.substr(0, 1000), x.substr(0, kDrainLimit - 1001), true},
      {"a body at the limit", fmt::format("Content-Length: {}\r\n", kDrainLimit), "", "", false},
      {"a chunked body past the limit", "Transfer-Encoding: chunked\r\n",
       fmt::format("{:x}\r\n{}\r\n", x.size(), x), "", false},
      {"a client that waits for 100 Continue", "Expect: 100-continue\r\nContent-Length: 10\r\n", "",
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(service.port());
    ASSERT_TRUE(
        conn.send("POST /nope HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + c.sentWithHead));
    if (c.kept) {
      ASSERT_TRUE(conn.send(c.sentAfter + buildRequest("GET", "/health")));
    }
    const auto reply = conn.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, "404 page not found\n");
    if (!c.kept) {
      EXPECT_EQ(reply->header("connection"), "close");
      EXPECT_TRUE(conn.waitClosed());
      continue;
    }
    EXPECT_FALSE(reply->hasHeader("connection"));
    // What follows the drained body is read as the next request.
    const auto next = conn.readReply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
}

TEST(RequestBodies, ABodyThatDoesNotFitTheBudgetGets503BeforeItIsRead) {
  platform::ServerLimits limits = serviceLimits();
  // Large bodies may take 3.5 MiB of it: one at the cap fits, a second does not.
  limits.bodyBudget = 4 * kMiB;
  RunningService service(testsupport::defaultConfig(), {}, limits);

  RawConnection first(service.port());
  ASSERT_TRUE(first.send(head("POST", "/mcp", mcp::kMaxBody)));
  ASSERT_TRUE(service.waitForBodyBytesHeld(mcp::kMaxBody));

  for (const std::string fields : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(fields);
    RawConnection refused(service.port());
    ASSERT_TRUE(refused.send(head("POST", "/mcp", mcp::kMaxBody, fields)));
    const auto busy = refused.readReply();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->body, kBusy);
    EXPECT_EQ(busy->header("content-type"), "application/json");
    EXPECT_EQ(busy->header("retry-after"), "1");
    EXPECT_EQ(busy->header("connection"), "close");
    EXPECT_TRUE(refused.waitClosed());
    EXPECT_EQ(service.bodyBytesHeld(), mcp::kMaxBody);
  }
  // A chunked body of unknown size needs room for the cap, and there is none.
  const auto chunked = request(
      service.port(), "POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", kPing.size(), kPing));
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 503);
  ASSERT_TRUE(service.waitForLogLines(3));
  for (const auto& line : service.logLines()) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(POST /mcp (0s|\d+ms))"))) << line;
  }

  // Ordinary requests still fit beside the large body.
  const auto small = request(service.port(), buildRequest("POST", "/mcp", kPing));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, kPong);

  // The admitted body completes, and its room comes back.
  ASSERT_TRUE(first.send(pingOfSize(mcp::kMaxBody)));
  const auto done = first.readReply();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, kPong);
  ASSERT_TRUE(service.waitForBodyBytesHeld(0));
  const auto again =
      request(service.port(), head("POST", "/mcp", mcp::kMaxBody) + pingOfSize(mcp::kMaxBody));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, kPong);
}

// ThreadSanitizer keeps shadow memory beside every byte the program touches.
#if defined(__SANITIZE_THREAD__)
constexpr std::int64_t kShadowFactor = 4;
#else
constexpr std::int64_t kShadowFactor = 1;
#endif

TEST(RequestBodies, AThousandPartialBodiesHoldNoMoreThanTheBudget) {
  constexpr std::size_t kClients = 1000;
  const platform::ServerLimits limits = serviceLimits();
  RunningService service(testsupport::defaultConfig(), {}, limits);
  const std::size_t largeShare = limits.bodyBudget - limits.bodyBudget / 8;
  const std::string body = pingOfSize(mcp::kMaxBody);
  const std::string_view allButLast = std::string_view(body).substr(0, body.size() - 1);

  ASSERT_TRUE(testsupport::resetPeakResident());
  const std::int64_t residentBefore = testsupport::statusFigure("VmRSS");
  std::vector<std::unique_ptr<RawConnection>> clients;
  std::vector<RawConnection*> admitted;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    auto& c = *clients.emplace_back(std::make_unique<RawConnection>(service.port()));
    ASSERT_TRUE(c.connected());
    const std::size_t heldBefore = service.bodyBytesHeld();
    ASSERT_TRUE(c.send(head("POST", "/mcp", mcp::kMaxBody)));
    // The server either takes room for the body or refuses it at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (service.bodyBytesHeld() > heldBefore) {
        ASSERT_TRUE(c.send(allButLast));
        admitted.push_back(&c);
        break;
      }
      if (const auto reply = c.readReply(false, std::chrono::milliseconds(5))) {
        EXPECT_EQ(reply->status, 503);
        EXPECT_EQ(reply->header("connection"), "close");
        ++refused;
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "neither admitted nor refused";
    }
    ASSERT_LE(service.bodyBytesHeld(), limits.bodyBudget);
  }
  EXPECT_EQ(admitted.size(), largeShare / mcp::kMaxBody);
  EXPECT_EQ(refused, kClients - admitted.size());
  EXPECT_EQ(service.bodyBytesHeld(), admitted.size() * mcp::kMaxBody);
  // The bodies held, the connections' buffers, and this process's clients: a small multiple of
  // the budget, where reading every body would take 2 GiB.
  const std::int64_t grownKiB = testsupport::statusFigure("VmHWM") - residentBefore;
  EXPECT_LT(grownKiB, kShadowFactor * 3 * static_cast<std::int64_t>(limits.bodyBudget / 1024))
      << grownKiB / 1024 << " MiB";

  for (RawConnection* c : admitted) {
    ASSERT_TRUE(c->send(body.substr(body.size() - 1)));
    const auto reply = c->readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, kPong);
  }
  EXPECT_TRUE(service.waitForBodyBytesHeld(0));
}

}  // namespace
