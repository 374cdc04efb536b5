#pragma once

// The event loops: each owns its connections and their state machines, reads and parses their
// requests, runs handlers, writes replies and keeps their deadlines. Internal to the server.

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "platform/http_context.hpp"
#include "platform/http_message.hpp"
#include "platform/http_parser.hpp"
#include "platform/timer_wheel.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

class Loop;

// One client's connection and the request it is serving. Its deadline is its TimerEntry.
//
// Lifetime: a deferred handler's thread uses the connection (its request, reply and loop) until
// it calls Loop::complete. Only Loop::close ends a connection, and it leaves alone one whose
// handler runs elsewhere; the loop closes it after handling complete().
class Connection : public TimerEntry {
 public:
  Connection(Loop& loop, UniqueFd fd) : loop_(loop), fd_(std::move(fd)) {}

  [[nodiscard]] int fd() const { return fd_.get(); }
  // Closes the socket, which also takes it out of the epoll set.
  void closeSocket() { fd_.reset(); }
  [[nodiscard]] bool closed() const { return closed_; }
  void markClosed() { closed_ = true; }
  // The epoll events asked for now; the loop changes them only when they differ.
  std::uint32_t interest = EPOLLIN | EPOLLRDHUP;
  // A handler of this connection runs on a thread of its own.
  [[nodiscard]] bool deferred() const { return phase_ == Phase::kDeferred; }

  // Event entry points, all on the loop's thread.
  void start();
  void onEvents(std::uint32_t events);
  void onDeadline();
  void onDeferredDone();
  // Sends (the rest of) the reply.
  void flush();
  // The loop is stopping: close unless a deferred handler still runs.
  bool closeForShutdown();

 private:
  // kDraining: the reply is ready but the body it did not need is still arriving; it is read
  // and dropped first, so that the connection can serve the next request.
  enum class Phase { kIdle, kReading, kDeferred, kDraining, kWriting, kLingering };
  enum class Write { kDone, kBlocked, kFailed };
  enum class EmptyLines { kSkipped, kWait, kTooMany };

  // The request being read or answered; engaged from a request's first byte to its reply.
  RequestParser& parser() { return *parser_; }  // NOLINT(bugprone-unchecked-optional-access)
  void readInput();
  // Serves what the input buffer holds: one request after another while they are complete.
  void pump();
  void process();
  // The head is complete: the handler decides whether the body is read at all.
  void onHead();
  // The body the handler asked for is complete, or cannot be read.
  void onBody();
  // The handler's part on the loop is done: defers the rest, or replies.
  void afterHandler();
  // The request gets 503 "server busy" in place of the handling it asked for.
  void refuseBusy();
  // Replies once the unread body, if any, is dealt with: drained when small, else left unread
  // and the connection closed after the reply.
  void reply();
  void drain();
  void finish();
  void failWith(std::string_view reply);
  // Sends out_ from sent_ on; on kFailed the connection is closed.
  Write writePending();
  // False when the connection failed and is closed.
  bool sendContinue();
  EmptyLines skipEmptyLines();
  void linger();
  void nextRequest();
  void setDeadline(SteadyClock::time_point t);
  [[nodiscard]] std::optional<std::string_view> unreadableChunkFraming() const;
  [[nodiscard]] bool wantsKeepAlive();
  [[nodiscard]] bool wellFormedVersion() const;

  Loop& loop_;
  UniqueFd fd_;
  Phase phase_ = Phase::kIdle;
  SteadyClock::time_point readDeadline_;
  SteadyClock::time_point writeDeadline_;
  boost::beast::flat_buffer in_;
  Request req_;
  Response res_;
  std::optional<RequestParser> parser_;
  std::optional<std::stop_source> stop_;
  BodyBudget::Lease bodyLease_;  // the budget taken for the body being read
  std::string out_;
  std::size_t sent_ = 0;
  std::size_t lingered_ = 0;
  int emptyLines_ = 0;  // skipped before the request line
  bool headerDone_ = false;
  bool largeReads_ = false;
  bool keepAlive_ = true;
  bool eof_ = false;
  bool servedOne_ = false;
  bool closed_ = false;
};

class Loop {
 public:
  // The accepting loop also takes the context's listener.
  Loop(ServerContext& context, bool accepts);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  Loop(Loop&&) = delete;
  Loop& operator=(Loop&&) = delete;

  // False when the loop's descriptors could not be set up; errno tells why.
  [[nodiscard]] bool ok() const { return ok_; }
  void run();
  // Thread-safe: hands a new connection to this loop.
  void adopt(UniqueFd fd);
  // Thread-safe: a deferred handler of this loop's connection has finished.
  void complete(Connection* c);
  // Thread-safe: makes run() return once the running handlers are done.
  void stop();

  void setInterest(Connection* c, std::uint32_t events);
  // Sends c's reply at the end of this round, after the round's log lines are written: a client
  // never sees a reply before its request's log line exists, and lines stay in reply order.
  void queueWrite(Connection* c) { writes_.push_back(c); }
  // Closes the socket now; the object itself goes at the end of the current round, so the
  // caller's frames may still touch it. A deferred connection is left alone (see Connection).
  void close(Connection* c);
  [[nodiscard]] const ServerContext& context() const { return context_; }
  [[nodiscard]] Workers& workers() { return context_.workers; }
  [[nodiscard]] BodyBudget& bodyBudget() { return context_.bodyBudget; }
  void schedule(Connection& c, SteadyClock::time_point deadline) { timers_.schedule(c, deadline); }

 private:
  void wake();
  void acceptAll();
  void add(UniqueFd fd);
  void checkDeadlines();
  void trimAfterBurst();

  ServerContext& context_;
  bool accepts_;
  UniqueFd epoll_;
  UniqueFd wake_;
  bool ok_ = false;
  std::unordered_map<Connection*, std::unique_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<Connection>> closed_;  // deleted at the end of the round
  std::vector<Connection*> writes_;                  // replies to send at the end of the round
  std::vector<Connection*> broken_;  // epoll lost track of them: closed at the end of the round
  std::size_t nextLoop_ = 0;
  TimerWheel timers_{SteadyClock::now()};
  std::size_t peak_ = 0;  // the most connections since memory was last given back

  // Guards inbox_, done_ and stopping_: what other threads hand to this loop.
  std::mutex mu_;
  std::vector<UniqueFd> inbox_;
  std::vector<Connection*> done_;
  bool stopping_ = false;
};

}  // namespace platform
