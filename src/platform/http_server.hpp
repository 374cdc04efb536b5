#pragma once

// The HTTP/1.1 server. A few event-loop threads (one per core) read, parse and answer requests;
// a handler that may block (it calls other services) hands the rest of its work to a thread of
// its own with Response::defer, so any number of requests run at once while quick ones never
// pay for a thread switch. Requests on one connection are served one after another. Deadlines
// bound reading the headers, the whole request, writing the reply and idle keep-alive waits.
// Beast parses requests; it stays inside the server's own files.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/error.hpp"
#include "platform/http_context.hpp"
#include "platform/http_limits.hpp"
#include "platform/http_message.hpp"
#include "platform/http_router.hpp"

namespace platform {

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
  // Request-body bytes the server holds now, out of ServerLimits::bodyBudget. Thread-safe.
  [[nodiscard]] std::size_t bodyBytesHeld() const { return context_.bodyBudget.inUse(); }

 private:
  std::string address_;
  std::uint16_t port_ = 0;
  ServerContext context_;

  // Guards serving_, stopping_, and context_.loops while serve() fills or empties it; the
  // running loops read that list without it, as it does not change while any of them runs.
  std::mutex mu_;
  std::condition_variable changed_;
  bool serving_ = false;
  bool stopping_ = false;
};

}  // namespace platform
