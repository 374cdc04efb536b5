/*
 * Checks the HTTP server over real sockets: routing, redirects, error replies, connection reuse,
 * request logging and deadlines. The tests start a service, send raw request bytes to its port and
 * compare status, headers and body with what is expected. Where one exchange is enough they use
 * the one-shot request helper; where the later state of the connection matters they keep a raw
 * connection and read its replies in order. The deadline tests shorten one limit before the
 * service starts. Path cleaning is also tested directly, without a server.
 */
#include "platform/http_server.hpp"

#include <sys/socket.h>

#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "service.hpp"
#include "support/raw_client.hpp"
#include "support/service_fixture.hpp"

namespace {

using testsupport::buildRequest;
using testsupport::RawConnection;
using testsupport::request;
using testsupport::RunningService;

class HttpServer : public ::testing::Test {
 protected:
  RunningService service{testsupport::defaultConfig()};
};

// The time is the only part of the body that may vary. The pattern also fixes the order of the
// keys, which is alphabetical, and the final newline.
TEST_F(HttpServer, AnswersHealthForEveryMethod) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    SCOPED_TRACE(method);
    const auto reply = request(service.port(), buildRequest(method, "/health"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("content-type"), "application/json");
    EXPECT_TRUE(std::regex_match(
        reply->body,
        std::regex(R"(\{"account":"","connected":false,"ok":true,"service":"quillmere",)"
                   R"("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\n)")))
        << reply->body;
  }
}

TEST_F(HttpServer, HeadGetsHeadersWithoutBody) {
  RawConnection c(service.port());
  ASSERT_TRUE(c.send(buildRequest("HEAD", "/health")));
  const auto reply = c.readReply(/*headRequest=*/true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The length a GET body would have: 71 bytes before the time value, 22 for the quoted time, then
  // the brace and the newline. It is constant because the time has a fixed width and the account
  // is empty.
  EXPECT_EQ(reply->header("content-length"), "95");
  // The next request on the connection must not find body bytes in front of its reply.
  ASSERT_TRUE(c.send(buildRequest("GET", "/nope")));
  const auto next = c.readReply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->statusLine, "HTTP/1.1 404 Not Found");
}

// These paths are already clean, so they are not redirected; a trailing slash or other letter case
// simply makes a different path.
TEST_F(HttpServer, UnknownPathsGetThePlainNotFoundReply) {
  for (const char* target : {"/mcp/", "/health/", "/other", "/favicon.ico", "/MCP"}) {
    SCOPED_TRACE(target);
    const auto reply = request(service.port(), buildRequest("GET", target));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply->header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply->body, "404 page not found\n");
  }
}

// Cleaning works on the decoded path, so %2e%2e counts as a step up, and the result is encoded
// again for the Location. The query is carried over unchanged, a trailing slash survives and steps
// above the root are dropped.
TEST_F(HttpServer, RedirectsUncleanPathsToAPath) {
  const struct {
    std::string target;
    std::string location;
  } cases[] = {
      {"//health", "/health"},
      {"/./health?x=1&y=2", "/health?x=1&y=2"},
      {"/a/../mcp", "/mcp"},
      {"/a/%2e%2e/health", "/health"},
      {"/x//y/", "/x/y/"},
      {"/..", "/"},
      // An absolute-form target must not turn into a redirect to another host.
      {"http://evil.example//health", "/health"},
      {"http://evil.example", "/"},
      {"/sp%20ace/../a%3Cb", "/a%3Cb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = request(service.port(), buildRequest("GET", c.target));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 301);
    EXPECT_EQ(reply->header("location"), c.location);
  }
}

// The location is encoded for the header first and then escaped again for the link. In /x/../a&b'c
// the quote becomes %27 while the ampersand stays, and only the page escapes the ampersand. In a
// query the quotes stay raw in the header and are escaped in the page.
TEST_F(HttpServer, RedirectPagesLinkToTheLocationHtmlEscaped) {
  const struct {
    std::string method;
    std::string target;
    std::string location;
    std::string body;
  } cases[] = {
      {"GET", "/./health?q=\"a\"&b='c'<d>", "/health?q=\"a\"&b='c'<d>",
       "<a href=\"/health?q=&#34;a&#34;&amp;b=&#39;c&#39;&lt;d&gt;\">Moved Permanently</a>.\n\n"},
      {"GET", "/x/../a&b'c", "/a&b%27c", "<a href=\"/a&amp;b%27c\">Moved Permanently</a>.\n\n"},
      {"GET", "/x/..", "/", "<a href=\"/\">Moved Permanently</a>.\n\n"},
      // Only GET and HEAD describe the redirect (a HEAD reply carries no body at all).
      {"POST", "/./health?a=<&b>", "/health?a=<&b>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto reply = request(service.port(), buildRequest(c.method, c.target));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 301);
    EXPECT_EQ(reply->header("location"), c.location);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->header("content-type"), c.body.empty() ? "" : "text/html; charset=utf-8");
  }
}

// %74 is the letter t. The decoded path is already clean, so the request is served instead of
// redirected.
TEST_F(HttpServer, EncodedPathsMatchTheirDecodedRoute) {
  const auto reply = request(service.port(), buildRequest("GET", "/heal%74h"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// The rows include an HTTP/1.1 request without Host, a broken percent escape and a length that is
// no number. The connection has to close after each, because the start of a next request cannot be
// found reliably behind such input.
TEST_F(HttpServer, MalformedRequestsGet400AndClose) {
  for (const std::string& raw :
       {std::string("GARBAGE\r\n\r\n"), std::string("GET /health HTTP/1.1\r\n\r\n"),
        std::string("GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"),
        std::string("GET health HTTP/1.1\r\nHost: x\r\n\r\n"),
        std::string("GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"),
        std::string("GET /health HTTP/1.1\r\nBad Header\r\n\r\n")}) {
    SCOPED_TRACE(raw);
    RawConnection c(service.port());
    ASSERT_TRUE(c.send(raw));
    const auto reply = c.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(reply->body, "400 Bad Request");
    EXPECT_TRUE(c.waitClosed());
  }
  // The process is still serving.
  const auto after = request(service.port(), buildRequest("GET", "/health"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// The field is 1,126,400 bytes, a little over 1 MiB. In the header that gets a status of its own,
// whereas a trailer of this size is reported as an unreadable body.
TEST_F(HttpServer, HugeHeadersGet431) {
  RawConnection c(service.port());
  const std::string big(1100 * 1024, 'a');
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"));
  const auto reply = c.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431);
}

// HTTP/1.1 keeps connections open by default, and the reply does not mention it; a requested close
// is confirmed in the reply before it happens. HTTP/1.0 closes by default, and its request needs
// no Host.
TEST_F(HttpServer, KeepsConnectionsAliveAndClosesWhenAsked) {
  RawConnection c(service.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(buildRequest("GET", "/health")));
    const auto reply = c.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_FALSE(reply->hasHeader("connection"));
  }
  ASSERT_TRUE(c.send(buildRequest("GET", "/health", "", "Connection: close\r\n")));
  const auto last = c.readReply();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("connection"), "close");
  EXPECT_TRUE(c.waitClosed());

  RawConnection old(service.port());
  ASSERT_TRUE(old.send("GET /health HTTP/1.0\r\n\r\n"));
  const auto reply10 = old.readReply();
  ASSERT_TRUE(reply10);
  EXPECT_EQ(reply10->status, 200);
  EXPECT_TRUE(old.waitClosed());
}

// Both requests leave in one write, before a reply has been read. Their different statuses reveal
// the order of the answers.
TEST_F(HttpServer, ServesPipelinedRequestsInOrder) {
  RawConnection c(service.port());
  ASSERT_TRUE(c.send(buildRequest("GET", "/nope") + buildRequest("GET", "/health")));
  const auto first = c.readReply();
  const auto second = c.readReply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 404);
  EXPECT_EQ(second->status, 200);
}

// Each request is complete, so the server may go on to answer a socket whose peer has gone.
// Writing there can raise SIGPIPE, which by default would end the whole process, this test
// included.
TEST_F(HttpServer, SurvivesClientsThatHangUpMidRequest) {
  for (int i = 0; i < 20; ++i) {
    RawConnection c(service.port());
    ASSERT_TRUE(
        c.send(buildRequest("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")));
    c.close();  // gone before the reply is written
  }
  const auto reply = request(service.port(), buildRequest("GET", "/health"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// A line holds the method, the decoded path and the duration but not the query, so secret=1 stays
// out of the log. Line breaks in the path are written as \x0a and \x0d; otherwise the third
// request could add a line that looks like another request.
TEST_F(HttpServer, LogsEveryRequestAsOneLine) {
  ASSERT_TRUE(request(service.port(), buildRequest("GET", "/favicon.ico")));
  ASSERT_TRUE(request(service.port(), buildRequest("POST", "/health?secret=1")));
  ASSERT_TRUE(request(service.port(), buildRequest("GET", "/a%0AGET%20/forged%0D")));
  ASSERT_TRUE(service.waitForLogLines(3));
  const auto lines = service.logLines();
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(GET /favicon\.ico (0s|\d+ms))")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(POST /health (0s|\d+ms))"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(GET /a\\x0aGET /forged\\x0d (0s|\d+ms))")))
      << lines[2];
}

// One byte goes out about every 100 ms, well within the 400 ms limit, so a timer restarted by each
// byte would never fire. The limit has to cover the whole header: the request line alone would
// take over two seconds.
TEST(HttpServerDeadlines, CutsOffAClientThatTricklesItsHeaders) {
  platform::ServerLimits limits = serviceLimits();
  limits.readHeader = std::chrono::milliseconds(400);
  RunningService service(testsupport::defaultConfig(), {}, limits);
  RawConnection c(service.port());
  const std::string req = buildRequest("GET", "/health");
  const auto start = std::chrono::steady_clock::now();
  bool cutOff = false;
  for (const char ch : req) {
    if (!c.send(std::string(1, ch))) {
      cutOff = true;
      break;
    }
    if (c.waitClosed(std::chrono::milliseconds(100))) {
      cutOff = true;
      break;
    }
  }
  EXPECT_TRUE(cutOff);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(HttpServerDeadlines, ClosesIdleKeepAliveConnections) {
  platform::ServerLimits limits = serviceLimits();
  limits.idle = std::chrono::milliseconds(300);
  RunningService service(testsupport::defaultConfig(), {}, limits);
  RawConnection c(service.port());
  ASSERT_TRUE(c.send(buildRequest("GET", "/health")));
  ASSERT_TRUE(c.readReply());
  EXPECT_TRUE(c.waitClosed(std::chrono::seconds(3)));
}

// The first service must stay alive to hold the port. A port given as an unknown name fails with
// an error of its own, worded differently from a failed bind.
TEST(HttpServerListen, ReportsAPortInUse) {
  RunningService first(testsupport::defaultConfig());
  platform::Server second("127.0.0.1:" + std::to_string(first.port()),
                          [](platform::Request&, platform::Response&) {});
  const auto st = second.listen();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                                    ": bind: address already in use");
  platform::Server bad("127.0.0.1:no-such-port", [](platform::Request&, platform::Response&) {});
  const auto badPort = bad.listen();
  ASSERT_FALSE(badPort);
  EXPECT_EQ(badPort.error().message,
            "listen tcp 127.0.0.1:no-such-port: unknown port no-such-port");
}

// For /a/../../b the first step up removes a, the second finds nothing left to remove, and b
// remains: /b. A path ending in .. gets no trailing slash, so /a/b/.. gives /a but /a/b/../ gives
// /a/.
TEST(CleanPath, ProcessesSegmentsLexically) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "/"},         {"/", "/"},           {"a/b", "/a/b"},
      {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/../../b", "/b"},
      {"/a/b/..", "/a"}, {"/a/b/../", "/a/"},  {"//", "/"},
      {"/.", "/"},       {"/mcp", "/mcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(platform::cleanPath(c.in), c.out);
  }
}

}  // namespace
