#pragma once

// The event loops: each owns its connections and their state machines, reads and parses their
// requests, runs handlers, writes replies and keeps their deadlines. Internal to the server.

#include <sys/epoll.h>

#include <array>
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
#include <boost/intrusive/list.hpp>

#include "platform/http_parser.hpp"
#include "platform/http_server.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

using Clock = std::chrono::steady_clock;

class Loop;

using TimerHook =
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

class Connection {
 public:
  Connection(Loop& loop, UniqueFd fd) : loop_(loop), fd_(std::move(fd)) {}

  [[nodiscard]] int fd() const { return fd_.get(); }
  // Closes the socket, which also takes it out of the epoll set.
  void closeSocket() { fd_.reset(); }
  [[nodiscard]] bool closed() const { return closed_; }
  void markClosed() { closed_ = true; }
  // The epoll events asked for now; the loop changes them only when they differ.
  std::uint32_t interest = EPOLLIN | EPOLLRDHUP;
  [[nodiscard]] Clock::time_point deadline() const { return deadline_; }
  TimerHook timerHook;
  std::int64_t timerTick = -1;  // the tick whose slot holds this connection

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
  void linger();
  void nextRequest();
  void setDeadline(Clock::time_point t);
  [[nodiscard]] std::optional<std::string_view> unreadableChunkFraming() const;
  [[nodiscard]] bool wantsKeepAlive();
  [[nodiscard]] bool wellFormedVersion() const;

  Loop& loop_;
  UniqueFd fd_;
  Phase phase_ = Phase::kIdle;
  Clock::time_point deadline_;
  Clock::time_point readDeadline_;
  Clock::time_point writeDeadline_;
  boost::beast::flat_buffer in_;
  Request req_;
  Response res_;
  std::optional<RequestParser> parser_;
  std::optional<std::stop_source> stop_;
  BodyBudget::Lease bodyLease_;  // the budget taken for the body being read
  std::string out_;
  std::size_t sent_ = 0;
  std::size_t lingered_ = 0;
  bool headerDone_ = false;
  bool continueSent_ = false;
  bool largeReads_ = false;
  bool keepAlive_ = true;
  bool eof_ = false;
  bool servedOne_ = false;
  bool closed_ = false;
};

// Deadlines in coarse slots, as a timing wheel: a connection sits in the slot of its deadline's
// tick, and each tick looks at one slot only, so waiting connections cost nothing until their
// time comes. Deadlines are limits against stalled peers; a tick's lateness does not matter.
class TimerWheel {
 public:
  static constexpr auto kTick = std::chrono::milliseconds(100);
  static constexpr std::size_t kSlots = 2048;  // 204.8 s, past the usual deadlines

  explicit TimerWheel(Clock::time_point now) : epoch_(now) {}

  void schedule(Connection& c, Clock::time_point deadline);
  // Adds to due every scheduled connection whose deadline has passed by now.
  void expire(Clock::time_point now, std::vector<Connection*>& due);
  // How long until the next tick, in milliseconds.
  [[nodiscard]] int untilNextTick(Clock::time_point now) const;

 private:
  using Slot = boost::intrusive::list<
      Connection, boost::intrusive::constant_time_size<false>,
      boost::intrusive::member_hook<Connection, TimerHook, &Connection::timerHook>>;

  [[nodiscard]] std::int64_t tickOf(Clock::time_point t) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - epoch_).count() /
           kTick.count();
  }

  Clock::time_point epoch_;
  std::int64_t done_ = 0;  // ticks looked at so far
  std::array<Slot, kSlots> slots_;
};

class Loop {
 public:
  Loop(Server& server, bool accepts);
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
  // caller's frames may still touch it.
  void close(Connection* c);
  Server& server() { return server_; }
  void schedule(Connection& c) { timers_.schedule(c, c.deadline()); }

 private:
  void wake();
  void acceptAll();
  void add(UniqueFd fd);
  void checkDeadlines();
  void trimAfterBurst();

  Server& server_;
  bool accepts_;
  UniqueFd epoll_;
  UniqueFd wake_;
  bool ok_ = false;
  std::unordered_map<Connection*, std::unique_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<Connection>> closed_;  // deleted at the end of the round
  std::vector<Connection*> writes_;                  // replies to send at the end of the round
  std::vector<Connection*> broken_;  // epoll lost track of them: closed at the end of the round
  std::size_t nextLoop_ = 0;
  TimerWheel timers_{Clock::now()};
  std::size_t peak_ = 0;  // the most connections since memory was last given back

  // Guards inbox_, done_ and stopping_: what other threads hand to this loop.
  std::mutex mu_;
  std::vector<UniqueFd> inbox_;
  std::vector<Connection*> done_;
  bool stopping_ = false;
};

}  // namespace platform
