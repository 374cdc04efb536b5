#pragma once

// In-process HTTP servers on 127.0.0.1 that stand in for upstream services in tests: a scriptable
// one built on cpp-httplib, and a raw one for answers no HTTP library writes.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// One request as a fake server received it.
struct RecordedRequest {
  std::string Method;
  std::string Path;      // percent-decoded, without the query
  std::string Target;    // as on the request line: path and query, undecoded
  HeaderFields Headers;  // as spelled by the client, ordered by name (letter case ignored)
  std::string Body;
  int RemotePort = 0;  // the client's port: one value per TCP connection

  // Value of the first header of that name, letter case ignored; nullopt when there is none.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name arrived, letter case ignored.
  [[nodiscard]] std::size_t headerCount(std::string_view name) const;
};

// What a route answers.
struct FakeReply {
  int Status = 200;
  std::string Body;
  // Sent as given (Content-Type, Link, Content-Encoding, ...); the body is never compressed by
  // the server itself.
  HeaderFields Headers;
  // Wait before answering. The wait ends early when the client hangs up, which is counted (see
  // FakeServer::droppedCount) and then no answer is sent.
  std::chrono::milliseconds Delay{0};
  // Announce the whole body but send only this many bytes of it, then close the connection.
  std::optional<std::size_t> CutAfter;
};

// A reply with this status, body and headers, answered at once and in full.
[[nodiscard]] FakeReply reply(int status, std::string body = {}, HeaderFields headers = {});

// Computes the reply from the request; runs on the connection's own thread.
using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

// A scriptable HTTP/1.1 server on 127.0.0.1 and a port the system picks. Serving starts in the
// constructor; the destructor stops it, ends waits and open connections, and joins its threads.
// Every member function is safe to call from any thread while requests are being served.
class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  FakeServer(FakeServer&&) = delete;
  FakeServer& operator=(FakeServer&&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  [[nodiscard]] std::string url() const;
  [[nodiscard]] int port() const;

  // Answers requests for exactly this path (query ignored) and method ("" = any method) with a
  // fixed reply or a handler. A later route for the same method and path replaces the earlier.
  // A method-specific route wins over an any-method one; an unrouted request gets 404.
  void route(std::string method, std::string path, FakeReply reply);
  void route(std::string method, std::string path, FakeHandler handler);
  // Answers every request that no route matches, in place of the plain 404.
  void fallback(FakeHandler handler);

  // Every request received so far, in the order they were received.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // TCP connections accepted so far.
  [[nodiscard]] std::size_t connectionCount() const;
  // Delayed replies whose client hung up during the wait.
  [[nodiscard]] std::size_t droppedCount() const;
  // Waits until droppedCount() reaches count or the limit passes; true when it was reached.
  [[nodiscard]] bool waitForDropped(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Answers every connection with the same bytes once the request head (and any Content-Length
// body) has arrived, then closes it: for status lines without a reason, custom reasons and
// bodies cut short. Connections are served one after another.
class RawServer {
 public:
  explicit RawServer(std::string reply);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  RawServer(RawServer&&) = delete;
  RawServer& operator=(RawServer&&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  [[nodiscard]] std::string url() const;
  // The request heads received so far, each up to and including the blank line.
  [[nodiscard]] std::vector<std::string> requestHeads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The bytes of `text` compressed in the gzip format, for replies with Content-Encoding: gzip.
[[nodiscard]] std::string gzipCompress(std::string_view text);

}  // namespace testsupport
