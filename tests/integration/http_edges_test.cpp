// Where HTTP's grammar leaves room: HTTP/1.0 framing, interim replies, empty lines before a
// request, refused request lines and out-of-range lengths. Each is answered as nginx and Go
// answer it, and never by serving bytes that another server would frame differently.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/http_server.hpp"
#include "service.hpp"
#include "support/raw_client.hpp"
#include "support/service_fixture.hpp"

namespace {

using testsupport::expectOnlyReplyThenClose;
using testsupport::RawConnection;
using testsupport::RunningService;

// Sends raw request bytes to a running service over real sockets and checks the status that comes
// back and whether the connection survives. Each case opens its own connection, so bytes left over
// from one cannot be read as part of the next. Refusals go through expectOnlyReplyThenClose, often
// with a valid request placed behind the bad one: a second reply would show that the server had
// gone on parsing after the error. Accepted input is read with readReply, one call for each
// expected reply and in the order the requests were sent.
const std::string kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// The extra text goes in verbatim between Host and Content-Length, so it must be whole header
// lines, each with its own CRLF. The length is counted from the body: kPing gives Content-Length:
// 40.
std::string post(std::string_view version, std::string_view body, std::string_view extra = {}) {
  return "POST /mcp HTTP/" + std::string(version) + "\r\nHost: x\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

class HttpEdges : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each TEST_F, so each test gets its own service, while the
  // cases looped over inside one test share it.
  RunningService service{testsupport::defaultConfig()};
};

TEST_F(HttpEdges, Http10WithATransferEncodingGets400AndNothingAfterItsHeadIsServed) {
  // Every head asks for keep-alive, so the close has to come from the refusal and not from
  // HTTP/1.0's default of one request per connection.
  const char* heads[] = {
      "POST /mcp HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /mcp HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip\r\n\r\n",
      "GET /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: identity\r\n\r\n",
      "POST /mcp HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
      "Content-Length: 5\r\n\r\n",
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    RawConnection c(service.port());
    // The five bytes "0\r\n\r\n" are both a complete empty chunked body and exactly the
    // Content-Length of the last head. Under either framing kHealth would be the next request, so
    // a server that picked one would send a second reply.
    ASSERT_TRUE(c.send(std::string(head) + "0\r\n\r\n" + kHealth));
    expectOnlyReplyThenClose(c, 400);
  }
}

TEST_F(HttpEdges, OnlyHttp11ClientsAreToldToContinue) {
  const std::string body(kPing);
  const std::string half = body.substr(0, body.size() / 2);
  for (const char* version : {"1.1", "1.0"}) {
    SCOPED_TRACE(version);
    const bool interim = std::string_view(version) == "1.1";
    RawConnection c(service.port());
    // With the 40-byte kPing, half is 20 bytes, so the send below holds back the last 20.
    const std::string whole = post(version, body, "Expect: 100-continue\r\n");
    // The head and half the body: the server has read the head and waits for the rest.
    ASSERT_TRUE(c.send(whole.substr(0, whole.size() - (body.size() - half.size()))));
    // For HTTP/1.0 the wait is expected to run out, so it is kept short; for HTTP/1.1 the longer
    // limit only matters on failure.
    const auto first = c.readReply(false, std::chrono::milliseconds(interim ? 5000 : 500));
    if (interim) {
      ASSERT_TRUE(first);
      EXPECT_EQ(first->statusLine, "HTTP/1.1 100 Continue");
    } else {
      EXPECT_FALSE(first) << "an interim reply went to an HTTP/1.0 client";
    }
    ASSERT_TRUE(c.send(body.substr(half.size())));
    const auto reply = c.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                           "\n");
  }
}

TEST_F(HttpEdges, EmptyLinesBeforeARequestLineAreSkipped) {
  const std::string mcp = post("1.1", kPing);
  // The chunk size is written as two hex digits, which holds for bodies up to 255 bytes: 40 gives
  // 40 / 16 = 2 and 40 % 16 = 8, so "28".
  const std::string chunked =
      "POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
      std::string(1, "0123456789abcdef"[kPing.size() / 16]) +
      std::string(1, "0123456789abcdef"[kPing.size() % 16]) + "\r\n" + std::string(kPing) +
      "\r\n0\r\n\r\n";
  const struct {
    const char* name;
    std::vector<std::string> sends;
    std::vector<int> statuses;
  } cases[] = {
      {"CRLF on a fresh connection", {"\r\n" + kHealth}, {200}},
      {"LF on a fresh connection", {"\n" + kHealth}, {200}},
      {"mixed, eight of them", {"\r\n\n\r\n\n\r\n\n\r\n\n" + kHealth}, {200}},
      {"a CR and its LF apart", {"\r", "\n", kHealth}, {200}},
      {"CRLF after a body", {mcp + "\r\n" + kHealth}, {200, 200}},
      {"LF after a chunked body", {chunked + "\n" + kHealth}, {200, 200}},
      {"CRLF between two requests sent apart", {mcp, "\r\n", mcp}, {200, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(service.port());
    // Everything is sent before any reply is read, so later requests may already be waiting while
    // the first is answered.
    for (const auto& s : c.sends) ASSERT_TRUE(conn.send(s));
    for (const int status : c.statuses) {
      const auto reply = conn.readReply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, status);
      // In HTTP/1.1 a missing Connection header means the connection stays open, so skipped lines
      // must not cost the client its connection.
      EXPECT_FALSE(reply->hasHeader("connection"));
    }
  }
}

TEST_F(HttpEdges, PastEightEmptyLinesTheRequestIsRefused) {
  RawConnection c(service.port());
  // Nine empty lines, one more than the eight accepted in the test above; the valid request behind
  // them must not be served.
  ASSERT_TRUE(c.send("\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n" + kHealth));
  expectOnlyReplyThenClose(c, 400);
}

TEST_F(HttpEdges, EmptyLinesAndThenTheEndGetNoReply) {
  RawConnection c(service.port());
  ASSERT_TRUE(c.send("\r\n\r\n"));
  c.shutdownWrite();
  EXPECT_FALSE(c.readReply());
  EXPECT_TRUE(c.waitClosed());
}

TEST(HttpEdgesDeadlines, EmptyLinesAfterARequestAreHeldToTheHeaderDeadline) {
  platform::ServerLimits limits = serviceLimits();
  // The two limits lie far apart so that a close within the 10 seconds allowed below can't be the
  // idle limit's doing.
  limits.readHeader = std::chrono::milliseconds(300);
  limits.idle = std::chrono::seconds(60);
  RunningService service(testsupport::defaultConfig(), {}, limits);
  RawConnection c(service.port());
  ASSERT_TRUE(c.send(kHealth));
  ASSERT_TRUE(c.readReply());
  // Waiting between requests may last the idle limit; an empty line starts a request.
  ASSERT_TRUE(c.send("\r\n"));
  EXPECT_TRUE(c.waitClosed(std::chrono::seconds(10)));
}

TEST_F(HttpEdges, OnlyAWellFormedRequestLineWithAnotherVersionGets505) {
  // A malformed line gets 400 even when it names another version, as "GET HTTP/2.0" does with its
  // target missing. A bare LF may end an empty line before a request, but not the request line
  // itself.
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET /he alth HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /health HTTP/1.1\nHost: x\n\n" + kHealth, 400},
      {"GET  /health HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /health  HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /health HTTP/1.1 \r\nHost: x\r\n\r\n", 400},
      {"GET HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"GET /health HTTP/1.x\r\nHost: x\r\n\r\n", 400},
      {"GET /health HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"GET /h%20h HTTP/3.1\r\nHost: x\r\n\r\n", 505},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConnection conn(service.port());
    ASSERT_TRUE(conn.send(c.request));
    expectOnlyReplyThenClose(conn, c.status);
  }
}

TEST_F(HttpEdges, ContentLengthsPastTheSigned64BitRangeGet400AtOnce) {
  // The refused values are those that would wrap: in unsigned 64 bits 2^64 becomes 0, which would
  // leave the "x" of the body as the start of another request.
  const struct {
    const char* length;
    int status;
  } cases[] = {
      {"9223372036854775807", 200},  // 2^63-1: waited for, and cut short by the end below
      {"9223372036854775808", 400},  {"9223372036854775809", 400},
      {"18446744073709551615", 400},  // 2^64-1
      {"18446744073709551616", 400},  // 2^64
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    RawConnection conn(service.port());
    ASSERT_TRUE(conn.send("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::string(c.length) + "\r\n\r\nx"));
    conn.shutdownWrite();
    expectOnlyReplyThenClose(conn, c.status);
  }
}

}  // namespace
