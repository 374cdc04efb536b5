// Handlers that hand their work to a thread of their own: the cap on them and the write deadline
// of a reply that is ready late. The server runs a handler of the test's own, so each request
// waits exactly as long as the test says.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/http_server.hpp"
#include "support/raw_client.hpp"

namespace {

using testsupport::RawConnection;

const std::string kSlow = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kQuick = "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n";

class ServingThread {
 public:
  ServingThread(platform::Handler handler, platform::ServerLimits limits)
      : server_("127.0.0.1:0", std::move(handler), std::move(limits)) {
    EXPECT_TRUE(server_.listen());
    thread_ = std::thread([this] { EXPECT_TRUE(server_.serve()); });
  }
  ~ServingThread() {
    server_.shutdown();
    thread_.join();
  }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;
  ServingThread(ServingThread&&) = delete;
  ServingThread& operator=(ServingThread&&) = delete;

  [[nodiscard]] std::uint16_t port() const { return server_.port(); }

 private:
  platform::Server server_;
  std::thread thread_;
};

// Deferred handlers that wait until the test lets them go.
struct Gate {
  std::mutex mu;
  std::condition_variable changed;
  int waiting = 0;
  bool open = false;

  void pass() {
    std::unique_lock lock(mu);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
};

TEST(DeferredHandlers, PastTheCapARequestGets503AndQuickRequestsAreStillServed) {
  Gate gate;
  platform::ServerLimits limits;
  limits.loops = 1;
  limits.maxDeferred = 2;
  ServingThread serving(
      [&](platform::Request& r, platform::Response& w) {
        if (r.path() == "/quick") {
          w.body = "quick";
          return;
        }
        w.defer([&](platform::Request&, platform::Response& w2) {
          gate.pass();
          w2.body = "slow";
        });
      },
      limits);
  RawConnection first(serving.port());
  RawConnection second(serving.port());
  ASSERT_TRUE(first.send(kSlow));
  ASSERT_TRUE(second.send(kSlow));
  ASSERT_TRUE(gate.waitFor(2));

  RawConnection third(serving.port());
  ASSERT_TRUE(third.send(kSlow));
  const auto refused = third.readReply();
  gate.release();  // whatever came of the third, the first two may end now
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->header("retry-after"), "1");
  EXPECT_EQ(refused->header("content-type"), "application/json");
  EXPECT_EQ(refused->body, "{\"error\":\"server busy\"}\n");
  // The refusal keeps the connection: the next request on it is served.
  ASSERT_TRUE(third.send(kQuick));
  const auto quick = third.readReply();
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->body, "quick");

  for (RawConnection* c : {&first, &second}) {
    const auto reply = c->readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "slow");
  }
}

TEST(DeferredHandlers, AReplyReadyAfterTheWriteDeadlineIsNeverSent) {
  constexpr auto kWrite = std::chrono::milliseconds(200);
  platform::ServerLimits limits;
  limits.loops = 1;
  limits.write = kWrite;
  ServingThread serving(
      [&](platform::Request&, platform::Response& w) {
        w.defer([&](platform::Request& r2, platform::Response& w2) {
          // The write deadline runs from the end of the head, as received() does.
          if (r2.path() == "/slow") {
            while (std::chrono::steady_clock::now() <= r2.received() + kWrite) {
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
          }
          w2.body = r2.path();
        });
      },
      limits);
  RawConnection prompt(serving.port());
  ASSERT_TRUE(prompt.send(kQuick));
  const auto reply = prompt.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "/quick");

  RawConnection late(serving.port());
  ASSERT_TRUE(late.send(kSlow));
  EXPECT_FALSE(late.readReply()) << "a reply went out past the write deadline";
  EXPECT_TRUE(late.waitClosed());
}

}  // namespace
