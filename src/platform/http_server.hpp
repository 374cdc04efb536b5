#pragma once

// The HTTP/1.1 server. A few event-loop threads (one per core) read, parse and answer requests;
// a handler that may block (it calls other services) hands the rest of its work to a thread of
// its own with Response::defer, so any number of requests run at once while quick ones never
// pay for a thread switch. Requests on one connection are served one after another. Deadlines
// bound reading the headers, the whole request, writing the reply and idle keep-alive waits.
// Beast parses requests; it stays inside the .cpp.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform {

class Connection;
class RequestParser;

// One incoming request. Valid while its handler (and its deferred part) runs.
class Request {
 public:
  // The method exactly as received.
  [[nodiscard]] const std::string& method() const { return method_; }
  // The path with percent-escapes decoded, without the query.
  [[nodiscard]] const std::string& path() const { return path_; }
  // The query string as received, without "?".
  [[nodiscard]] const std::string& rawQuery() const { return rawQuery_; }
  // The first value of a header (name compared case-insensitively); empty when absent.
  [[nodiscard]] std::string_view header(std::string_view name) const;
  // Every value of a header, in order.
  [[nodiscard]] std::vector<std::string_view> headerValues(std::string_view name) const;

  // The body, at most limit bytes of it. The server reads at most ServerLimits::maxBody bytes;
  // the rest of a longer body is never read and the connection closes after the reply. Fails
  // when the client broke off or the whole-request deadline passed before the body was complete.
  // The body is handed over: a second call gives the empty text.
  [[nodiscard]] Result<std::string> readBody(std::size_t limit);

  // The request's cancellation: stopped when the client disconnects while a deferred handler
  // runs. Handlers that do not defer never wait, so their context never stops.
  [[nodiscard]] Context context() const { return Context{stop_}; }

  // When the request's header was complete, before its body was read: its duration starts here.
  [[nodiscard]] std::chrono::steady_clock::time_point received() const { return received_; }

 private:
  friend class Connection;
  friend class RequestParser;
  struct HeaderField {
    std::uint32_t name, nameLength, value, valueLength;  // offsets into fields_
  };
  void reset();

  std::string method_;
  std::string path_;
  std::string rawQuery_;
  std::string fields_;  // header names and values, back to back
  std::vector<HeaderField> headers_;
  std::string body_;
  std::optional<Error> bodyError_;
  std::stop_token stop_;
  std::chrono::steady_clock::time_point received_;
};

// The reply a handler builds; the server adds Date and Content-Length (and Connection).
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set by defer(): the part of the handling that may block.
  std::function<void(Request&, Response&)> deferred;

  // Sets a header, replacing every earlier value of that name (case-insensitive).
  void setHeader(std::string_view name, std::string value);
  [[nodiscard]] std::string_view header(std::string_view name) const;
  // The rest of the handling may block (outgoing requests): `rest` runs on a thread of its own
  // after the handler returns, with the request's cancellation armed; the reply is sent when
  // it returns.
  void defer(std::function<void(Request&, Response&)> rest) { deferred = std::move(rest); }
};

using Handler = std::function<void(Request&, Response&)>;

// Plain-text error reply: the status, text/plain with nosniff, the message and a newline.
void writePlainError(Response& w, int status, std::string_view message);

// Exact-path routes for every method; other paths get 404, unclean paths a 301 to their
// cleaned form.
class Router {
 public:
  void handle(std::string path, Handler handler);
  void operator()(Request& r, Response& w) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

// Lexically cleaned URL path: one leading "/", no empty, "." or ".." segments, a trailing "/"
// kept when the input had one.
[[nodiscard]] std::string cleanPath(std::string_view p);

struct ServerLimits {
  std::chrono::milliseconds readHeader{std::chrono::seconds(10)};
  std::chrono::milliseconds read{std::chrono::seconds(60)};
  std::chrono::milliseconds write{std::chrono::seconds(120)};
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
  // The most body bytes read per request (2 MiB: the largest any handler accepts).
  std::size_t maxBody = std::size_t{2} * 1024 * 1024;
  // Event-loop threads; 0: one per core.
  unsigned loops = 0;
  // Deferred handlers running at once, each on a thread of its own; past this a request that
  // defers gets 503 with Retry-After. It bounds the threads' memory, not the throughput: they
  // mostly wait on other services.
  std::size_t maxDeferred = 1024;
  // Starts a detached thread running the job; false when there is none to be had. Empty:
  // std::thread. Tests replace it to see how the server copes without threads.
  std::function<bool(std::function<void()>)> startThread;
};

// The deferred handlers still running: at most a cap of them, each on a thread of its own.
class Workers {
 public:
  Workers(std::size_t cap, std::function<bool(std::function<void()>)> startThread);
  // Runs job on a thread of its own; false when the cap is reached or no thread can be had.
  [[nodiscard]] bool start(std::function<void()> job);
  // Waits until every started job has returned.
  void waitIdle();

 private:
  std::size_t cap_;
  std::function<bool(std::function<void()>)> startThread_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

class Loop;

class Server {
 public:
  // address is "host:port"; the port may be a number or a service name.
  Server(std::string address, Handler handler, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  Server(Server&&) = delete;
  Server& operator=(Server&&) = delete;

  [[nodiscard]] const std::string& address() const { return address_; }

  // Binds and listens. Fails with the platform's text, e.g. "listen tcp 127.0.0.1:3100: bind:
  // address already in use".
  [[nodiscard]] Status listen();
  // The bound port (after listen()).
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Serves until shutdown(); fails when the event loops cannot be set up.
  [[nodiscard]] Status serve();
  // Stops accepting, drops every connection once its running handler returns, and waits until
  // serve() has returned (tests use this; the service itself never stops).
  void shutdown();

 private:
  friend class Loop;
  friend class Connection;

  std::string address_;
  Handler handler_;
  ServerLimits limits_;
  int listener_ = -1;
  std::uint16_t port_ = 0;

  Workers workers_;

  // Guards loops_ and serving_.
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Loop>> loops_;
  bool serving_ = false;
  bool stopping_ = false;
};

}  // namespace platform
