#pragma once

// The HTTP/1.1 server. A few event-loop threads (one per core) read, parse and answer requests;
// a handler that may block (it calls other services) hands the rest of its work to a thread of
// its own with Response::defer, so any number of requests run at once while quick ones never
// pay for a thread switch. Requests on one connection are served one after another. Deadlines
// bound reading the headers, the whole request, writing the reply and idle keep-alive waits.
// Beast parses requests; it stays inside the server's own files.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/body_budget.hpp"
#include "platform/error.hpp"
#include "platform/http_message.hpp"
#include "platform/http_router.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

struct ServerLimits {
  std::chrono::milliseconds readHeader{std::chrono::seconds(10)};
  std::chrono::milliseconds read{std::chrono::seconds(60)};
  std::chrono::milliseconds write{std::chrono::seconds(120)};
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
  // The most body bytes read per request; the rest is never read. 2 MiB unless the service
  // sets the largest its handlers accept.
  std::size_t maxBody = std::size_t{2} * 1024 * 1024;
  // Request-body bytes held at once over every connection. A body is read only when its whole
  // size (up to maxBody; maxBody when chunked) fits; otherwise the request gets 503 with
  // Retry-After before its body is read. 32 MiB: sixteen bodies at the 2 MiB cap at once, where
  // an assistant's requests take a few KiB, and far below 1,000 connections times the cap.
  std::size_t bodyBudget = std::size_t{32} * 1024 * 1024;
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
  // Request-body bytes the server holds now, out of ServerLimits::bodyBudget. Thread-safe.
  [[nodiscard]] std::size_t bodyBytesHeld() const { return bodyBudget_.inUse(); }

 private:
  friend class Loop;
  friend class Connection;

  std::string address_;
  Handler handler_;
  ServerLimits limits_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;

  Workers workers_;
  BodyBudget bodyBudget_;

  // Guards loops_ and serving_.
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Loop>> loops_;
  bool serving_ = false;
  bool stopping_ = false;
};

}  // namespace platform
