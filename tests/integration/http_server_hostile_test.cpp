// Clients that send what no ordinary client does: smuggled bodies, endless chunk lines, forged
// trailers, odd framing. Each gets Go's answer and never a second request out of the same bytes.

#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/http_server.hpp"
#include "service.hpp"
#include "support/raw_client.hpp"
#include "support/service_fixture.hpp"

namespace {

using testsupport::buildRequest;
using testsupport::expectOnlyReplyThenClose;
using testsupport::RawConnection;
using testsupport::request;
using testsupport::RunningService;

// Forty bytes long, which is why chunked requests that carry it whole announce the hexadecimal
// size 28. A change to the text must change those size lines too.
constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
// A complete request that earns a 200 if it is ever read as one. Behind a request that must end
// the connection, it would show leftover bytes being parsed by drawing a second reply.
const std::string kSmuggled = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

// Resident memory of this process (the server runs inside it), in KiB.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// GoogleTest builds a new fixture for each test, so each starts with its own server. Tests that
// need a key or other limits build their own service instead.
class HostileClients : public ::testing::Test {
 protected:
  RunningService service{testsupport::defaultConfig()};
};

// The smuggled request sits where a body would be, so a server that ignored the odd coding would
// answer it as a second request. An unknown coding gives 501 when chunked is last or absent;
// chunked followed by another coding, given twice or joined by a Content-Length gives 400. The
// xchunked row rules out matching by substring.
TEST_F(HostileClients, TransferCodingsOtherThanOneChunkedAreRefusedAndTheBodyIsNeverServed) {
  const struct {
    std::string fields;
    int status;
  } cases[] = {
      {"Transfer-Encoding: gzip\r\n", 501},
      {"Transfer-Encoding: identity\r\n", 501},
      {"Transfer-Encoding: xchunked\r\n", 501},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: chunked, gzip\r\n", 400},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    RawConnection conn(service.port());
    ASSERT_TRUE(conn.send("POST /nope HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + kSmuggled));
    expectOnlyReplyThenClose(conn, c.status);
  }
}

// The outer request carries no key, while the hidden one would pass the key check if it were
// parsed by itself. The expected 501 rather than 401 also shows that the body's framing is judged
// before the key.
TEST(HostileClientsWithKey, AHiddenRequestCarryingTheKeyIsNeverServed) {
  Config cfg = testsupport::defaultConfig();
  cfg.MCPKey = "k";
  RunningService service(cfg);
  const std::string hidden = buildRequest("POST", "/mcp", kPing, "Authorization: Bearer k\r\n");
  RawConnection c(service.port());
  ASSERT_TRUE(
      c.send("POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + hidden));
  expectOnlyReplyThenClose(c, 501);
}

// The chunk line opens with size 1 and a semicolon, and its extension then runs on without a line
// end. The server must give up on the line, answer and close while the client is still sending.
TEST_F(HostileClients, AnOverlongChunkLineMakesTheBodyUnreadableWithoutBufferingIt) {
  RawConnection c(service.port());
  ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;"));
  const long before = residentKiB();
  constexpr std::size_t kTotal = std::size_t{50} << 20;
  std::atomic<std::size_t> sent{0};
  // Sending needs its own thread so that the reply can be read meanwhile. The loop stops after 50
  // MiB, which is 800 pieces, or at the first failed send, the sign that the server has closed.
  std::thread sender([&] {
    const std::string piece(64 * 1024, 'x');
    while (sent < kTotal && c.send(piece)) sent += piece.size();
  });
  const auto reply = c.readReply(false, std::chrono::seconds(20));
  // The join must come before the ASSERT below: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the process.
  sender.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_NE(reply->body.find(R"("code":-32700,"message":"read error")"), std::string::npos)
      << reply->body;
  EXPECT_NE(reply->body.find("header line too long"), std::string::npos) << reply->body;
  // The server closed long before the client was done.
  EXPECT_LT(sent.load(), kTotal / 4);
  EXPECT_LT(residentKiB() - before, 16 * 1024);
}

// The 40-byte chunk and the closing zero chunk are intact, so only the trailer can cause the
// error. Its field of 1,126,400 bytes has no line end either: the server has to answer without
// waiting for one.
TEST_F(HostileClients, TrailersOverTheHeaderLimitMakeTheBodyUnreadable) {
  RawConnection c(service.port());
  ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     std::string("28\r\n") + std::string(kPing) +
                     "\r\n0\r\nX-Big: " + std::string(1100 * 1024, 'a')));
  const auto reply = c.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_NE(reply->body.find(R"("code":-32700,"message":"read error")"), std::string::npos)
      << reply->body;
}

// A repeated Host is refused even when both values agree, and on HTTP/1.0 as well. The request
// appended to each must stay unanswered, as the connection ends with the 400.
TEST_F(HostileClients, BadHostFieldsGet400AndClose) {
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /health HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: <a>\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConnection conn(service.port());
    ASSERT_TRUE(conn.send(c.request + kSmuggled));
    expectOnlyReplyThenClose(conn, c.status);
  }
  // An empty Host value is accepted; leaving the field out of an HTTP/1.1 request is what gets a
  // 400.
  for (const char* host : {"example.com:8080", "[::1]:3100", "127.0.0.1", ""}) {
    SCOPED_TRACE(host);
    const auto reply =
        request(service.port(), "GET /health HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
}

// HTTP/1.1 demands a Host field, and here it comes only after the zero chunk. If trailer fields
// were merged into the headers, this ping would pass.
TEST_F(HostileClients, TrailerFieldsNeverStandInForHeaderFields) {
  RawConnection c(service.port());
  ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n28\r\n" +
                     std::string(kPing) + "\r\n0\r\nHost: x\r\n\r\n"));
  const auto reply = c.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
}

TEST(HostileClientsWithKey, AKeyInTheTrailerIsNotAKey) {
  Config cfg = testsupport::defaultConfig();
  cfg.MCPKey = "k";
  RunningService service(cfg);
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n";
  // Stops after the zero chunk's line, without the final blank line, so that a case can still add
  // a trailer field before it ends the body.
  const std::string body = "28\r\n" + std::string(kPing) + "\r\n0\r\n";
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {head + "\r\n" + body + "Authorization: Bearer k\r\n\r\n", 401},
      {head + "Authorization: Bearer k\r\n\r\n" + body + "\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto reply = request(service.port(), c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
  }
}

// HTTP/1.0 connections stay open only on request, and close cancels that request whichever comes
// first, even across two fields. The GET sent behind each must therefore stay unanswered.
TEST_F(HostileClients, CloseWinsOverKeepAliveOnHttp10) {
  for (const char* fields :
       {"Connection: keep-alive, close\r\n", "Connection: keep-alive\r\nConnection: close\r\n",
        "Connection: close, keep-alive\r\n"}) {
    SCOPED_TRACE(fields);
    RawConnection c(service.port());
    ASSERT_TRUE(c.send("GET /health HTTP/1.0\r\n" + std::string(fields) + "\r\n" + kSmuggled));
    expectOnlyReplyThenClose(c, 200);
  }
  // Asked for alone, keep-alive still holds.
  RawConnection c(service.port());
  ASSERT_TRUE(c.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  const auto first = c.readReply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header("connection"), "keep-alive");
  ASSERT_TRUE(c.send(kSmuggled));
  const auto second = c.readReply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
}

TEST_F(HostileClients, OtherProtocolVersionsGet505) {
  for (const char* version : {"HTTP/2.0", "HTTP/3.0", "HTTP/0.9"}) {
    SCOPED_TRACE(version);
    RawConnection c(service.port());
    ASSERT_TRUE(c.send("GET /health " + std::string(version) + "\r\nHost: x\r\n\r\n"));
    const auto reply = c.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statusLine, "HTTP/1.1 505 HTTP Version Not Supported");
    EXPECT_TRUE(c.waitClosed());
  }
}

// Each pause of 500 ms outlasts the 300 ms allowed for the header, so the request completes only
// if that limit stops counting once the head is in. The 40 bytes travel as 16, 16 and 8, with the
// hexadecimal sizes 10, 10 and 8.
TEST(HostileClientsDeadlines, ChunksArrivingSlowlyAfterTheHeadStillComplete) {
  platform::ServerLimits limits = serviceLimits();
  limits.readHeader = std::chrono::milliseconds(300);
  RunningService service(testsupport::defaultConfig(), {}, limits);
  RawConnection c(service.port());
  const std::string_view body = kPing;
  // The head and the first whole chunk in one write.
  ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" +
                     std::string(body.substr(0, 16)) + "\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(c.send("10\r\n" + std::string(body.substr(16, 16)) + "\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string_view last = body.substr(32);
  ASSERT_TRUE(c.send(fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", last.size(), last)));
  const auto reply = c.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

// The cuts fall after a whole chunk, inside one and right after a size line. Without the closing
// zero chunk even the first body is incomplete, so the three read alike.
TEST_F(HostileClients, ABodyCutShortGetsTheReadErrorWhereverItIsCut) {
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string& partial : {head + "5\r\nabcde\r\n", head + "5\r\nab", head + "5\r\n"}) {
    SCOPED_TRACE(partial);
    RawConnection c(service.port());
    ASSERT_TRUE(c.send(partial));
    c.shutdownWrite();
    const auto reply = c.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->body.find(R"("message":"read error","data":"unexpected EOF")"),
              std::string::npos)
        << reply->body;
  }
}

// The logged duration in milliseconds, from "250ms" or "1.3s"; -1 for any other form.
std::int64_t loggedMillis(const std::string& line) {
  std::smatch m;
  if (std::regex_match(line, m, std::regex(R"(POST /mcp (\d+)ms)"))) return std::stoll(m[1]);
  if (std::regex_match(line, m, std::regex(R"(POST /mcp (\d+)(?:\.(\d{1,3}))?s)"))) {
    // The digits are a decimal fraction, so they are padded on the right: "3" becomes 300 and "05"
    // becomes 050, while "2s" has none and adds 000.
    std::string frac = m[2].str();
    frac.resize(3, '0');
    return std::stoll(m[1]) * 1000 + std::stoll(frac);
  }
  return -1;
}

// The body leaves only after the delay, so a clock started once the body was read would log close
// to zero. For 250 ms the accepted range is 100 to 3249, for 1300 ms it is 1150 to 4299; a line in
// another form gives -1 and fails.
TEST(HostileClientsLog, TheDurationIncludesTheBodysWait) {
  RunningService service(testsupport::defaultConfig());
  // The clock starts when the server reads the head, which a loaded machine delays a little
  // after the client sent it; both bounds leave room for that.
  const std::chrono::milliseconds delays[] = {std::chrono::milliseconds(250),
                                              std::chrono::milliseconds(1300)};
  std::size_t lines = 0;
  for (const auto delay : delays) {
    SCOPED_TRACE(delay.count());
    RawConnection conn(service.port());
    const std::string req = buildRequest("POST", "/mcp", kPing);
    const std::size_t headEnd = req.find("\r\n\r\n") + 4;
    ASSERT_TRUE(conn.send(req.substr(0, headEnd)));
    std::this_thread::sleep_for(delay);
    ASSERT_TRUE(conn.send(req.substr(headEnd)));
    ASSERT_TRUE(conn.readReply());
    ASSERT_TRUE(service.waitForLogLines(++lines));
    const std::string line = service.logLines().back();
    const std::int64_t ms = loggedMillis(line);
    EXPECT_GE(ms, delay.count() - 150) << line;
    EXPECT_LT(ms, delay.count() + 3000) << line;
  }
  // Looks at the last request only, so the list of delays must end with one between one and two
  // seconds.
  EXPECT_TRUE(std::regex_match(service.logLines().back(), std::regex(R"(POST /mcp 1\.\d{1,3}s)")))
      << "a wait over a second is written in seconds";
}

TEST(HostileClientsThreads, WithoutThreadsDeferredWorkGets503AndTheLoopKeepsServing) {
  platform::ServerLimits limits = serviceLimits();
  // Reports that no thread could be started and never runs the work. The tool call then has to be
  // refused with 503, while /health, which does not depend on such a thread, still answers.
  limits.startThread = [](const std::function<void()>&) { return false; };
  RunningService service(testsupport::defaultConfig(), {}, limits);
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"basecamp_list_projects","arguments":{}}})";
  for (int i = 0; i < 3; ++i) {
    const auto reply = request(service.port(), buildRequest("POST", "/mcp", call));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->header("retry-after"), "1");
    EXPECT_EQ(reply->header("content-type"), "application/json");
    EXPECT_EQ(reply->body, "{\"error\":\"server busy\"}\n");
    // Refused requests are logged like any other.
    ASSERT_TRUE(service.waitForLogLines(static_cast<std::size_t>(i) + 1));
    EXPECT_TRUE(std::regex_match(service.logLines().back(), std::regex("POST /mcp \\d+(ms|s)")))
        << service.logLines().back();
  }
  const auto health = request(service.port(), buildRequest("GET", "/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// The id alone is 19,999 bytes, 9,999 brackets on either side of the 1, and has to survive both
// decoding and writing back unchanged.
TEST_F(HostileClients, DeeplyNestedIdsAreEchoed) {
  // The request object itself is the first of the 10,000 levels.
  constexpr int kDepth = 9999;
  const std::string id = std::string(kDepth, '[') + "1" + std::string(kDepth, ']');
  RawConnection conn(service.port());
  ASSERT_TRUE(conn.send(
      buildRequest("POST", "/mcp", R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})")));
  // Ten thousand levels take a while under a thread sanitizer on a busy machine.
  const auto reply = conn.readReply(false, std::chrono::seconds(30));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})" + "\n");
}

}  // namespace
