#pragma once

// The HTTP/1.1 server: one thread per connection, blocking I/O against deadlines, exact-path
// routing. Handlers see plain Request and Response objects; Beast stays inside the .cpp.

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

// One incoming request. Lives for the duration of its handler.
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

  // Reads the body up to limit bytes; reading stops silently at the limit and the rest is never
  // read (the connection then closes after the reply). Fails when the client breaks off or the
  // whole-request deadline passes.
  [[nodiscard]] Result<std::string> readBody(std::size_t limit);

  // The request's cancellation: stopped when the client disconnects or the handler returns.
  // Asking for it starts watching the connection.
  [[nodiscard]] Context context();

 private:
  friend class Connection;
  friend struct RequestAccess;
  std::string method_;
  std::string path_;
  std::string rawQuery_;
  std::vector<std::pair<std::string, std::string>> headers_;
  Connection* connection_ = nullptr;
  std::optional<std::stop_source> stop_;
};

// The reply a handler builds; the server adds Date and Content-Length.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Sets a header, replacing every earlier value of that name (case-insensitive).
  void setHeader(std::string_view name, std::string value);
  [[nodiscard]] std::string_view header(std::string_view name) const;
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
};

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
  // Accepts connections until shutdown(); fails when accepting fails for good.
  [[nodiscard]] Status serve();
  // Stops accepting, disconnects every client and waits for their threads (tests use this).
  void shutdown();

 private:
  void runConnection(int fd);

  std::string address_;
  Handler handler_;
  ServerLimits limits_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  // Guards the sockets of live connections and their count.
  std::mutex mu_;
  std::condition_variable idle_;
  std::vector<int> connections_;
  std::size_t running_ = 0;
};

}  // namespace platform
