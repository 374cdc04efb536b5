// The server's writes cut short, as a full socket buffer cuts them: this executable replaces the
// C library's send() with one that, when armed, takes only the first few bytes of a chosen
// reply and then reports the socket full once. Every reply must still arrive whole.

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "service.hpp"
#include "support/raw_client.hpp"
#include "support/service_fixture.hpp"

namespace {

// Shared by the test thread, which arms it, and by the thread that sends the reply. One arming
// leads to at most one cut and then one refusal: armed picks the send to shorten, and fullFd names
// the descriptor whose next send fails, with -1 for none.
struct ShortWrite {
  std::atomic<bool> armed{false};
  std::string prefix;    // set before arming
  std::size_t take = 0;  // bytes the cut send takes
  std::atomic<int> fullFd{-1};
  std::atomic<int> cuts{0};
};

ShortWrite shortWrite;

using SendFunction = ssize_t (*)(int, const void*, std::size_t, int);

// RTLD_NEXT skips this executable's own send() and finds the C library's, so the replacement can
// pass calls on without calling itself.
SendFunction realSend() {
  static const auto real = reinterpret_cast<SendFunction>(::dlsym(RTLD_NEXT, "send"));
  return real;
}

}  // namespace

extern "C" ssize_t send(int fd, const void* data, std::size_t size, int flags) {
  // This check comes first so that the send right after a cut is the one refused. Clearing fullFd
  // before returning lets the following retry through.
  if (shortWrite.fullFd.load() == fd) {
    shortWrite.fullFd.store(-1);
    errno = EAGAIN;
    return -1;
  }
  // A send of take bytes or fewer passes untouched, since cutting it would leave no remainder to
  // deliver.
  if (shortWrite.armed.load() && size > shortWrite.take &&
      std::string_view(static_cast<const char*>(data), size).starts_with(shortWrite.prefix)) {
    shortWrite.armed.store(false);
    shortWrite.fullFd.store(fd);
    ++shortWrite.cuts;
    return realSend()(fd, data, shortWrite.take, flags);
  }
  return realSend()(fd, data, size, flags);
}

namespace {

using testsupport::RawConnection;
using testsupport::RunningService;

constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

void arm(std::string prefix, std::size_t take) {
  // prefix and take are plain fields, so they change only while armed is false. Setting armed last
  // publishes them to the sending thread.
  shortWrite.armed = false;
  shortWrite.prefix = std::move(prefix);
  shortWrite.take = take;
  shortWrite.cuts = 0;
  shortWrite.armed = true;
}

class ShortWrites : public ::testing::Test {
 protected:
  void TearDown() override {
    // A descriptor number left in fullFd could be reused by a later connection and refuse a send
    // there.
    shortWrite.armed = false;
    shortWrite.fullFd = -1;
  }

  RunningService service{testsupport::defaultConfig()};
};

TEST_F(ShortWrites, FixedRefusalsArriveWholeAndThenTheConnectionCloses) {
  const struct {
    std::string request;
    std::string statusLine;
    std::string body;
  } cases[] = {
      {"BAD\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET /health HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
       "505 HTTP Version Not Supported"},
      {"POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding"},
  };
  // One and ten bytes end inside the status line. Forty reaches past it, and for the 39-character
  // 505 line it falls between CR and LF.
  for (const std::size_t take : {std::size_t{1}, std::size_t{10}, std::size_t{40}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.statusLine + " cut after " + std::to_string(take));
      // The first 12 characters are the version and code, such as "HTTP/1.1 400", which no request
      // here starts with.
      arm(c.statusLine.substr(0, 12), take);
      RawConnection conn(service.port());
      ASSERT_TRUE(conn.send(c.request));
      const auto reply = conn.readReply();
      ASSERT_TRUE(reply);
      // Without this count the test would also pass if the reply had never been cut.
      EXPECT_EQ(shortWrite.cuts.load(), 1);
      EXPECT_EQ(reply->statusLine, c.statusLine);
      EXPECT_EQ(reply->header("connection"), "close");
      EXPECT_EQ(reply->body, c.body);
      EXPECT_TRUE(conn.waitClosed());
    }
  }
}

TEST_F(ShortWrites, TheRestOfA100ContinueGoesOutBeforeTheReply) {
  // A bare 100 Continue is 25 bytes, so even a cut at 20 leaves five to send.
  for (const std::size_t take : {std::size_t{1}, std::size_t{5}, std::size_t{20}}) {
    SCOPED_TRACE(take);
    arm("HTTP/1.1 100", take);
    RawConnection conn(service.port());
    ASSERT_TRUE(
        conn.send("POST /mcp HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                  "Content-Length: " +
                  std::to_string(kPing.size()) + "\r\n\r\n"));
    const auto interim = conn.readReply();
    ASSERT_TRUE(interim);
    EXPECT_EQ(shortWrite.cuts.load(), 1);
    EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
    ASSERT_TRUE(conn.send(kPing));
    const auto reply = conn.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                           "\n");
    // The connection is whole and serves the next request.
    ASSERT_TRUE(conn.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto health = conn.readReply();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }
}

}  // namespace
