#include "platform/http_server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>
#include <unordered_set>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/intrusive/list.hpp>
#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/unicode.hpp"
#include "platform/http_status.hpp"
#include "platform/log.hpp"
#include "platform/query.hpp"

namespace platform {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

using ascii::equalsIgnoringCase;

// "Mon, 02 Jan 2006 15:04:05 GMT" for the current second, cached per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[40];
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto out = fmt::format_to_n(
        cached, sizeof cached - 1, "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday],
        utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    *out.out = '\0';
    cachedSecond = now;
  }
  return cached;
}

// Fixed replies written straight to the socket when a request cannot be parsed.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kVersionNotSupported =
    "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n505 HTTP Version Not Supported";
constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\nUnsupported transfer encoding";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// 1 MiB of headers, as other servers allow by default, plus room for the request line.
constexpr std::uint32_t kHeaderLimit = (1U << 20) + 4096;
// The longest chunk-size line with its extensions; the parser needs a whole line at once, so
// without a cap a client could make it buffer without end.
constexpr std::size_t kChunkLineLimit = 4096;
// After the last reply, incoming bytes are read and dropped for a while before closing, so that
// closing with unread data does not reset the connection before the client has read the reply.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerLimit = std::size_t{4} * 1024 * 1024;
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
// Most requests fit a small read; the large one is taken only when a read fills the small one.
constexpr std::size_t kSmallReadChunk = 4096;
// A loop gives freed memory back to the system once this many of its connections have gone.
constexpr std::size_t kTrimAfterClosed = 256;

// Splits a request target into decoded path and raw query; nullopt when it is malformed.
std::optional<std::pair<std::string, std::string_view>> splitTarget(std::string_view target) {
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    // absolute-form: scheme "://" authority [path]
    const std::size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    rest.remove_prefix(scheme + 3);
    const std::size_t pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  }
  std::string_view rawPath = rest;
  std::string_view rawQuery;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    rawQuery = rest.substr(q + 1);
  }
  auto path = percentDecode(rawPath, false);
  if (!path) return std::nullopt;
  return std::pair{std::move(*path), rawQuery};
}

// ---- Parsing -------------------------------------------------------------------------------

// Why a request's header is refused before its body is read: the reply goes out and the
// connection closes, so nothing after the header is ever read as a request.
enum class Refusal { kNone, kMalformed, kUnknownCoding, kVersion };

// Whether a Host value is a host with an optional port, by the bytes URL authorities allow.
bool validHost(std::string_view host) {
  return std::ranges::all_of(host, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
  });
}

// The request's framing by its Transfer-Encoding fields: only a single "chunked" is served; a
// coding this server does not know is refused as such, anything else as malformed.
Refusal checkTransferEncoding(const Request& r, bool hasContentLength) {
  const auto fields = r.headerValues("Transfer-Encoding");
  if (fields.empty()) return Refusal::kNone;
  std::vector<std::string_view> codings;
  for (std::string_view field : fields) {
    for (;;) {
      const std::size_t comma = field.find(',');
      const std::string_view coding = trimSpace(field.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      field.remove_prefix(comma + 1);
    }
  }
  const auto isChunked = [](std::string_view c) { return equalsIgnoringCase(c, "chunked"); };
  const auto chunked = std::ranges::count_if(codings, isChunked);
  if (chunked > 1 || hasContentLength || codings.empty()) return Refusal::kMalformed;
  if (chunked == 1 && !isChunked(codings.back())) return Refusal::kMalformed;
  if (codings.size() > 1 || chunked == 0) return Refusal::kUnknownCoding;
  return Refusal::kNone;
}

}  // namespace

// Beast's parser, storing the request line, fields and body straight into a reused Request.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(Request& r, std::size_t maxBody) : r_(r), maxBody_(maxBody) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
  }

  [[nodiscard]] bool truncated() const { return truncated_; }
  [[nodiscard]] int httpVersion() const { return version_; }
  [[nodiscard]] std::string_view target() const { return target_; }
  [[nodiscard]] Refusal refusal() const { return refusal_; }

 private:
  void on_request_impl(http::verb /*method*/, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& /*ec*/) override {
    r_.method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int /*code*/, boost::beast::string_view /*reason*/, int /*version*/,
                        boost::beast::error_code& /*ec*/) override {}
  void on_field_impl(http::field /*name*/, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& /*ec*/) override {
    // Trailer fields are dropped: they must never pass for the header's (Host, Authorization).
    if (headerSeen_) return;
    auto& f = r_.fields_;
    const auto at = static_cast<std::uint32_t>(f.size());
    f.append(name.data(), name.size()).append(value.data(), value.size());
    r_.headers_.push_back({at, static_cast<std::uint32_t>(name.size()),
                           at + static_cast<std::uint32_t>(name.size()),
                           static_cast<std::uint32_t>(value.size())});
  }
  void on_header_impl(boost::beast::error_code& ec) override {
    headerSeen_ = true;
    const auto hosts = r_.headerValues("Host");
    if (version_ / 10 != 1) {
      refusal_ = Refusal::kVersion;
    } else if (hosts.size() > 1 || (hosts.size() == 1 && !validHost(hosts.front())) ||
        (hosts.empty() && version_ >= 11)) {
      refusal_ = Refusal::kMalformed;
    } else {
      refusal_ = checkTransferEncoding(r_, !r_.headerValues("Content-Length").empty());
    }
    if (refusal_ != Refusal::kNone) ec = http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::beast::error_code& /*ec*/) override {
    if (length)
      r_.body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, maxBody_)));
  }
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    return append(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t /*size*/, boost::beast::string_view /*extensions*/,
                            boost::beast::error_code& /*ec*/) override {}
  std::size_t on_chunk_body_impl(std::uint64_t /*remain*/, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override {
    return append(body, ec);
  }
  void on_finish_impl(boost::beast::error_code& /*ec*/) override {}

  // Keeps at most maxBody bytes; past that, parsing stops and the rest is never read.
  std::size_t append(boost::beast::string_view body, boost::beast::error_code& ec) {
    const std::size_t room = maxBody_ - r_.body_.size();
    if (body.size() > room) {
      r_.body_.append(body.data(), room);
      truncated_ = true;
      ec = http::error::body_limit;
      return room;
    }
    r_.body_.append(body.data(), body.size());
    return body.size();
  }

  Request& r_;
  std::size_t maxBody_;
  std::string target_;
  int version_ = 11;
  bool truncated_ = false;
  bool headerSeen_ = false;
  Refusal refusal_ = Refusal::kNone;
};

// ---- Event loops and connections -----------------------------------------------------------

class Loop;

using TimerHook = boost::intrusive::list_member_hook<
    boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

class Connection {
 public:
  Connection(Loop& loop, int fd) : loop_(loop), fd_(fd) {}

  [[nodiscard]] int fd() const { return fd_; }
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
  enum class Phase { kIdle, kReading, kDeferred, kWriting, kLingering };

  // The request being read or answered; engaged from a request's first byte to its reply.
  RequestParser& parser() { return *parser_; }  // NOLINT(bugprone-unchecked-optional-access)
  void readInput();
  // Serves what the input buffer holds: one request after another while they are complete.
  void pump();
  void process();
  void dispatch();
  void finish();
  void failWith(std::string_view reply);
  void linger();
  void nextRequest();
  void setDeadline(Clock::time_point t);
  [[nodiscard]] std::optional<std::string_view> unreadableChunkFraming() const;
  [[nodiscard]] bool wantsKeepAlive();
  [[nodiscard]] bool wellFormedVersion() const;

  Loop& loop_;
  int fd_;
  Phase phase_ = Phase::kIdle;
  Clock::time_point deadline_;
  Clock::time_point readDeadline_;
  Clock::time_point writeDeadline_;
  boost::beast::flat_buffer in_;
  Request req_;
  Response res_;
  std::optional<RequestParser> parser_;
  std::optional<std::stop_source> stop_;
  std::string out_;
  std::size_t sent_ = 0;
  std::size_t lingered_ = 0;
  bool headerDone_ = false;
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

  [[nodiscard]] bool ok() const { return epoll_ >= 0 && wake_ >= 0; }
  void run();
  // Thread-safe: hands a new connection to this loop.
  void adopt(int fd);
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
  void add(int fd);
  void checkDeadlines();
  void trimAfterBurst();

  Server& server_;
  bool accepts_;
  int epoll_ = -1;
  int wake_ = -1;
  std::unordered_set<Connection*> connections_;
  std::vector<Connection*> closed_;  // deleted at the end of the round
  std::vector<Connection*> writes_;  // replies to send at the end of the round
  std::size_t nextLoop_ = 0;
  TimerWheel timers_{Clock::now()};
  std::size_t peak_ = 0;  // the most connections since memory was last given back

  // Guards inbox_, done_ and stopping_: what other threads hand to this loop.
  std::mutex mu_;
  std::vector<int> inbox_;
  std::vector<Connection*> done_;
  bool stopping_ = false;
};


void Connection::start() {
  phase_ = Phase::kIdle;
  setDeadline(Clock::now() + loop_.server().limits_.readHeader);
  nextRequest();
}

void Connection::nextRequest() {
  phase_ = Phase::kIdle;
  // A connection opened with no request yet waits as long as a request's headers may take;
  // between requests it waits the idle limit.
  if (servedOne_) setDeadline(Clock::now() + loop_.server().limits_.idle);
  parser_.reset();
  req_.reset();
  // A connection waiting for its next request holds no buffers: thousands may wait at once.
  if (in_.size() == 0) {
    in_.shrink_to_fit();
    largeReads_ = false;
  }
  std::string().swap(out_);
  std::string().swap(res_.body);
  res_.status = 200;
  res_.headers.clear();
  res_.deferred = nullptr;
  headerDone_ = false;
  keepAlive_ = true;
}

void Connection::setDeadline(Clock::time_point t) {
  deadline_ = t;
  loop_.schedule(*this);
}

void Connection::pump() {
  if (!closed_ && phase_ == Phase::kIdle) process();
}

void Connection::onEvents(std::uint32_t events) {
  if (phase_ == Phase::kDeferred) {
    // Only hang-ups are watched while a handler runs elsewhere: they cancel its work.
    if (stop_) stop_->request_stop();
    return;
  }
  if ((events & (EPOLLHUP | EPOLLERR)) != 0 && (events & EPOLLIN) == 0) {
    loop_.close(this);
    return;
  }
  if (phase_ == Phase::kWriting) {
    if ((events & EPOLLOUT) != 0) flush();
    return;
  }
  if ((events & EPOLLIN) != 0 || (events & EPOLLRDHUP) != 0) readInput();
}

void Connection::readInput() {
  if (phase_ == Phase::kLingering) {
    char scratch[16 * 1024];
    for (;;) {
      const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
      if (n > 0) {
        lingered_ += static_cast<std::size_t>(n);
        if (lingered_ > kLingerLimit) break;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      break;
    }
    loop_.close(this);
    return;
  }
  // Read once per readiness; level-triggered epoll reports the rest.
  const auto buf = in_.prepare(largeReads_ ? kReadChunk : kSmallReadChunk);
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n > 0) {
    in_.commit(static_cast<std::size_t>(n));
    largeReads_ = largeReads_ || static_cast<std::size_t>(n) == buf.size();
  } else if (n == 0) {
    eof_ = true;
  } else if (errno == EAGAIN || errno == EINTR) {
    return;
  } else {
    loop_.close(this);
    return;
  }
  process();
}

void Connection::process() {
  const ServerLimits& limits = loop_.server().limits_;
  if (phase_ == Phase::kIdle) {
    if (in_.size() == 0) {
      if (eof_) loop_.close(this);
      return;
    }
    phase_ = Phase::kReading;
    const auto now = Clock::now();
    readDeadline_ = now + limits.read;
    setDeadline(std::min(now + limits.readHeader, readDeadline_));
    parser_.emplace(req_, limits.maxBody);
    parser().eager(true);
  }
  if (phase_ != Phase::kReading) return;

  boost::beast::error_code ec;
  while (in_.size() > 0 && !parser().is_done()) {
    const std::size_t used = parser().put(in_.data(), ec);
    in_.consume(used);
    // The header may be complete even when the body part of this input is not.
    if (!headerDone_ && parser().is_header_done() && parser().refusal() == Refusal::kNone) {
      headerDone_ = true;
      const auto now = Clock::now();
      req_.received_ = now;
      writeDeadline_ = now + limits.write;
      setDeadline(readDeadline_);
      if (!parser().is_done() && equalsIgnoringCase(req_.header("Expect"), "100-continue")) {
        // The client waits for this before sending its body; it fits any fresh socket buffer.
        (void)::send(fd_, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
      }
    }
    if (ec || used == 0) break;
  }
  if (ec == http::error::need_more) ec = {};
  if (ec && parser().truncated()) {
    dispatch();  // the rest of an over-long body stays unread
    return;
  }
  if (ec) {
    if (parser().refusal() == Refusal::kUnknownCoding) {
      failWith(kNotImplemented);
    } else if (parser().refusal() == Refusal::kVersion) {
      failWith(kVersionNotSupported);
    } else if (ec == http::error::header_limit) {
      failWith(kHeaderTooLarge);
    } else if (ec == http::error::bad_version && wellFormedVersion()) {
      failWith(kVersionNotSupported);  // Beast takes only 1.0 and 1.1; Go tells the two apart
    } else if (headerDone_) {
      // A malformed chunk: the handler learns that its body is unreadable.
      req_.bodyError_ = Error{"malformed chunked encoding"};
      dispatch();
    } else {
      failWith(kBadRequest);
    }
    return;
  }
  if (parser().is_done()) {
    dispatch();
    return;
  }
  if (headerDone_) {
    if (const auto err = unreadableChunkFraming()) {
      req_.bodyError_ = Error{std::string(*err)};
      dispatch();
      return;
    }
  }
  if (eof_) {
    if (!headerDone_) {
      loop_.close(this);  // the client went away mid-request: nothing to answer
      return;
    }
    req_.bodyError_ = Error{"unexpected EOF"};
    dispatch();
  }
}

// What the parser still holds unconsumed mid-body is a chunk-size line or the trailer; neither
// may grow without bound. Returns why the body cannot be read, if it cannot.
std::optional<std::string_view> Connection::unreadableChunkFraming() const {
  const auto held = std::string_view(static_cast<const char*>(in_.data().data()), in_.size());
  if (held.size() <= kChunkLineLimit) return std::nullopt;
  std::string_view line = held;
  if (line.starts_with("\r\n")) line.remove_prefix(2);  // the end of the previous chunk
  const std::size_t eol = line.find("\r\n");
  if (eol == std::string_view::npos || eol > kChunkLineLimit) return "header line too long";
  // A complete line left over is the last chunk's: what follows is the trailer.
  if (held.size() > kHeaderLimit) return "http: suspiciously long trailer after chunked body";
  return std::nullopt;
}

void Connection::onDeadline() {
  switch (phase_) {
    case Phase::kReading:
      if (headerDone_) {
        // The body did not arrive in time: the handler learns so from readBody.
        req_.bodyError_ = Error{"i/o timeout"};
        dispatch();
        return;
      }
      loop_.close(this);
      return;
    case Phase::kDeferred:
      return;  // runs to its end; its reply then meets the write deadline
    case Phase::kIdle:
    case Phase::kWriting:
    case Phase::kLingering:
      loop_.close(this);
      return;
  }
}

// Whether the request line held still in the buffer ends in a well-formed "HTTP/d.d".
bool Connection::wellFormedVersion() const {
  const auto held = std::string_view(static_cast<const char*>(in_.data().data()), in_.size());
  const std::size_t eol = held.find("\r\n");
  if (eol == std::string_view::npos) return false;
  const std::string_view line = held.substr(0, eol);
  const std::string_view v = line.substr(line.rfind(' ') + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

// "close" anywhere in any Connection field wins; HTTP/1.0 stays open only when asked to.
bool Connection::wantsKeepAlive() {
  bool close = false;
  bool keepAlive = false;
  for (std::string_view field : req_.headerValues("Connection")) {
    for (;;) {
      const std::size_t comma = field.find(',');
      const std::string_view token = trimSpace(field.substr(0, comma));
      close = close || equalsIgnoringCase(token, "close");
      keepAlive = keepAlive || equalsIgnoringCase(token, "keep-alive");
      if (comma == std::string_view::npos) break;
      field.remove_prefix(comma + 1);
    }
  }
  if (close) return false;
  return parser().httpVersion() >= 11 || keepAlive;
}

void Connection::dispatch() {
  Server& server = loop_.server();
  keepAlive_ = wantsKeepAlive() && !parser().truncated() && !req_.bodyError_ && !eof_;
  const std::string_view target = parser().target();
  if (target == "*" && req_.method_ == "OPTIONS") {
    finish();  // server-wide OPTIONS: answered here, never routed
    return;
  }
  auto split = splitTarget(target);
  if (!split) {
    failWith(kBadRequest);
    return;
  }
  req_.path_ = std::move(split->first);
  req_.rawQuery_.assign(split->second);

  try {
    server.handler_(req_, res_);
  } catch (...) {
    loop_.close(this);  // a handler that throws gets no reply; the process goes on
    return;
  }
  if (!res_.deferred) {
    finish();
    return;
  }
  auto rest = std::move(res_.deferred);
  res_.deferred = nullptr;
  // The rest may block: run it on a thread of its own while this loop serves others and
  // watches the client for a hang-up.
  phase_ = Phase::kDeferred;
  stop_.emplace();
  req_.stop_ = stop_->get_token();
  // Edge-triggered: a client that has half-closed reports its hang-up once, not in a loop.
  loop_.setInterest(this, EPOLLRDHUP | EPOLLET);
  auto run = [this, rest = std::move(rest)] {
    try {
      rest(req_, res_);
    } catch (...) {
      res_.status = 500;
      res_.headers.clear();
      res_.body.clear();
      keepAlive_ = false;
    }
    loop_.complete(this);
  };
  if (!server.workers_.start(std::move(run))) {
    // Blocking work never runs here: the loop would stall every other connection it serves.
    stop_.reset();
    req_.stop_ = {};
    loop_.setInterest(this, EPOLLIN | EPOLLRDHUP);
    res_.status = 503;
    res_.headers.clear();
    res_.setHeader("Content-Type", "application/json");
    res_.setHeader("Retry-After", "1");
    res_.body = "{\"error\":\"server busy\"}\n";
    finish();
  }
}

void Connection::onDeferredDone() {
  if (stop_) stop_->request_stop();
  stop_.reset();
  req_.stop_ = {};
  phase_ = Phase::kReading;
  if (Clock::now() >= writeDeadline_) {
    loop_.close(this);  // too late to answer: the client sees the connection close
    return;
  }
  loop_.setInterest(this, EPOLLIN | EPOLLRDHUP);
  finish();
}

void Connection::finish() {
  const bool isHead = req_.method_ == "HEAD";
  servedOne_ = true;
  out_.clear();
  out_.append("HTTP/1.1 ").append(std::to_string(res_.status)).push_back(' ');
  out_.append(statusText(res_.status)).append("\r\n");
  for (const auto& [name, value] : res_.headers) {
    out_.append(name).append(": ").append(value).append("\r\n");
  }
  if (!keepAlive_) {
    out_.append("Connection: close\r\n");
  } else if (parser().httpVersion() == 10) {
    out_.append("Connection: keep-alive\r\n");
  }
  out_.append("Date: ").append(httpDate()).append("\r\n");
  out_.append("Content-Length: ").append(std::to_string(res_.body.size())).append("\r\n\r\n");
  if (!isHead) out_.append(res_.body);
  sent_ = 0;
  phase_ = Phase::kWriting;
  setDeadline(writeDeadline_);
  loop_.queueWrite(this);
}

void Connection::flush() {
  while (sent_ < out_.size()) {
    const ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
    if (n > 0) {
      sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      loop_.setInterest(this, EPOLLOUT);
      return;
    }
    loop_.close(this);
    return;
  }
  if (!keepAlive_) {
    linger();
    return;
  }
  loop_.setInterest(this, EPOLLIN | EPOLLRDHUP);
  nextRequest();
  if (in_.size() > 0) pump();  // a pipelined request already waits in the buffer
}

void Connection::failWith(std::string_view reply) {
  // Small fixed texts: one send fits the socket buffer of a fresh connection.
  (void)::send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL);
  linger();
}

void Connection::linger() {
  ::shutdown(fd_, SHUT_WR);
  phase_ = Phase::kLingering;
  setDeadline(Clock::now() + kLingerTime);
  lingered_ = 0;
  loop_.setInterest(this, EPOLLIN | EPOLLRDHUP);
}

bool Connection::closeForShutdown() {
  if (phase_ == Phase::kDeferred) {
    if (stop_) stop_->request_stop();
    return false;
  }
  return true;
}

Loop::Loop(Server& server, bool accepts)
    : server_(server),
      accepts_(accepts),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!ok()) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  if (accepts_) {
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.ptr = this;  // the listener
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, server_.listener_, &lev);
  }
}

Loop::~Loop() {
  for (Connection* c : connections_) {
    ::close(c->fd());
    delete c;
  }
  for (Connection* c : closed_) delete c;
  for (const int fd : inbox_) ::close(fd);
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

void Loop::wake() {
  const std::uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
}

void Loop::adopt(int fd) {
  {
    std::lock_guard lock(mu_);
    inbox_.push_back(fd);
  }
  wake();
}

void Loop::complete(Connection* c) {
  {
    std::lock_guard lock(mu_);
    done_.push_back(c);
  }
  wake();
}

void Loop::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake();
}

void Loop::add(int fd) {
  auto* c = new Connection(*this, fd);
  connections_.insert(c);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = c;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    close(c);
    return;
  }
  c->start();
}

void Loop::setInterest(Connection* c, std::uint32_t events) {
  if (c->interest == events) return;
  c->interest = events;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = c;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c->fd(), &ev);
}

void Loop::close(Connection* c) {
  if (connections_.erase(c) == 0) return;
  ::close(c->fd());  // also leaves the epoll set
  c->markClosed();
  closed_.push_back(c);
}

void Loop::acceptAll() {
  const auto& loops = server_.loops_;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::accept4(server_.listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop accepting for a moment rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // New connections go round the loops so that each core gets its share.
    Loop* target = loops[nextLoop_++ % loops.size()].get();
    if (target == this) {
      add(fd);
    } else {
      target->adopt(fd);
    }
  }
}

void Loop::checkDeadlines() {
  std::vector<Connection*> due;
  timers_.expire(Clock::now(), due);
  for (Connection* c : due) {
    if (connections_.contains(c)) c->onDeadline();
  }
  trimAfterBurst();
}

void Loop::trimAfterBurst() {
  peak_ = std::max(peak_, connections_.size());
  if (peak_ - connections_.size() < kTrimAfterClosed) return;
  // The closed connections' memory sits free in the allocator; hand it back to the system.
  ::malloc_trim(0);
  peak_ = connections_.size();
}

void TimerWheel::schedule(Connection& c, Clock::time_point deadline) {
  // The first tick at or after the deadline, and never one already looked at.
  const std::int64_t tick =
      std::max(tickOf(deadline + kTick - std::chrono::nanoseconds(1)), done_ + 1);
  if (tick == c.timerTick && c.timerHook.is_linked()) return;
  c.timerHook.unlink();
  c.timerTick = tick;
  slots_[static_cast<std::size_t>(tick) % kSlots].push_back(c);
}

void TimerWheel::expire(Clock::time_point now, std::vector<Connection*>& due) {
  const std::int64_t target = tickOf(now);
  // After a long stall one turn of the wheel sees every slot.
  if (target - done_ > static_cast<std::int64_t>(kSlots)) done_ = target - kSlots;
  for (; done_ < target; ++done_) {
    for (Connection& c : slots_[static_cast<std::size_t>(done_ + 1) % kSlots]) {
      if (c.deadline() <= now) due.push_back(&c);
    }
  }
}

int TimerWheel::untilNextTick(Clock::time_point now) const {
  const auto next = epoch_ + kTick * (done_ + 1);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 1, kTick.count()));
}

void Loop::run() {
  epoll_event events[128];
  for (;;) {
    // With no connection there is no deadline to watch: sleep until something happens.
    const int timeout = connections_.empty() ? -1 : timers_.untilNextTick(Clock::now());
    const int n = ::epoll_wait(epoll_, events, 128, timeout);
    std::optional<LogBatch> batch(std::in_place);  // this round's log lines leave in one write
    for (int i = 0; i < std::max(n, 0); ++i) {
      void* tag = events[i].data.ptr;
      if (tag == nullptr) {
        std::uint64_t count = 0;
        (void)::read(wake_, &count, sizeof count);
        continue;
      }
      if (tag == this) {
        acceptAll();
        continue;
      }
      auto* c = static_cast<Connection*>(tag);
      if (connections_.contains(c)) c->onEvents(events[i].events);
    }
    std::vector<int> inbox;
    std::vector<Connection*> done;
    bool stopping = false;
    {
      std::lock_guard lock(mu_);
      inbox.swap(inbox_);
      done.swap(done_);
      stopping = stopping_;
    }
    for (Connection* c : done) {
      if (connections_.contains(c)) c->onDeferredDone();
    }
    for (const int fd : inbox) {
      if (stopping) {
        ::close(fd);
      } else {
        add(fd);
      }
    }
    if (stopping) {
      std::vector<Connection*> closable;
      for (Connection* c : connections_) {
        if (c->closeForShutdown()) closable.push_back(c);
      }
      for (Connection* c : closable) close(c);
    } else {
      checkDeadlines();
    }
    while (!writes_.empty()) {
      batch.reset();  // the lines first, then the replies
      batch.emplace();
      std::vector<Connection*> writes;
      writes.swap(writes_);
      for (Connection* c : writes) {
        if (connections_.contains(c)) c->flush();  // may serve a pipelined request: more writes
      }
    }
    batch.reset();
    for (Connection* c : closed_) delete c;
    closed_.clear();
    if (stopping && connections_.empty()) return;
  }
}

// ---- Request / Response --------------------------------------------------------------------

void Request::reset() {
  method_.clear();
  path_.clear();
  rawQuery_.clear();
  fields_.clear();
  headers_.clear();
  // A large body's buffer is not kept for the connection's later requests.
  if (body_.capacity() > std::size_t{64} * 1024) {
    std::string().swap(body_);
  } else {
    body_.clear();
  }
  bodyError_.reset();
  stop_ = {};
}

std::string_view Request::header(std::string_view name) const {
  for (const HeaderField& h : headers_) {
    if (equalsIgnoringCase(std::string_view(fields_).substr(h.name, h.nameLength), name)) {
      return std::string_view(fields_).substr(h.value, h.valueLength);
    }
  }
  return {};
}

std::vector<std::string_view> Request::headerValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const HeaderField& h : headers_) {
    if (equalsIgnoringCase(std::string_view(fields_).substr(h.name, h.nameLength), name)) {
      out.push_back(std::string_view(fields_).substr(h.value, h.valueLength));
    }
  }
  return out;
}

Result<std::string> Request::readBody(std::size_t limit) {
  if (bodyError_) return std::unexpected(*bodyError_);
  std::string out = std::move(body_);
  body_.clear();
  if (out.size() > limit) out.resize(limit);
  return out;
}

void Response::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoringCase(k, name)) return v;
  }
  return {};
}

void writePlainError(Response& w, int status, std::string_view message) {
  w.status = status;
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.body.assign(message);
  w.body.push_back('\n');
}

// ---- Routing -------------------------------------------------------------------------------

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Lexical processing: drop empty and "." segments, let ".." remove the segment before it.
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i < p.size()) {
    const std::size_t slash = p.find('/', i);
    const std::string_view seg =
        p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out;
  out.reserve(p.size() + 1);
  for (const auto seg : segments) out.append("/").append(seg);
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

void Router::handle(std::string path, Handler handler) {
  routes_[std::move(path)] = std::move(handler);
}

void Router::operator()(Request& r, Response& w) const {
  const std::string& path = r.path();
  if (const auto it = routes_.find(path); it != routes_.end()) {
    it->second(r, w);
    return;
  }
  const std::string clean = cleanPath(path);
  if (clean != path) {
    // Always a path, so that the redirect can never lead to another host.
    std::string location = pathEscape(clean);
    if (!r.rawQuery().empty()) location.append("?").append(r.rawQuery());
    w.status = 301;
    if (r.method() == "GET" || r.method() == "HEAD") {
      w.setHeader("Content-Type", "text/html; charset=utf-8");
      std::string escaped;
      for (const char c : location) {
        switch (c) {
          case '&':
            escaped.append("&amp;");
            break;
          case '<':
            escaped.append("&lt;");
            break;
          case '>':
            escaped.append("&gt;");
            break;
          case '"':
            escaped.append("&#34;");
            break;
          case '\'':
            escaped.append("&#39;");
            break;
          default:
            escaped.push_back(c);
        }
      }
      w.body = "<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n";
    }
    w.setHeader("Location", std::move(location));
    return;
  }
  writePlainError(w, 404, "404 page not found");
}

// ---- Server --------------------------------------------------------------------------------

Workers::Workers(std::size_t cap, std::function<bool(std::function<void()>)> startThread)
    : cap_(cap), startThread_(std::move(startThread)) {}

bool Workers::start(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (running_ >= cap_) return false;
    ++running_;
  }
  auto body = [this, job = std::move(job)] {
    job();
    std::lock_guard lock(mu_);
    --running_;
    idle_.notify_all();
  };
  bool started = false;
  if (startThread_) {
    started = startThread_(std::move(body));
  } else {
    try {
      std::thread(std::move(body)).detach();
      started = true;
    } catch (const std::system_error&) {
    }
  }
  if (!started) {
    std::lock_guard lock(mu_);
    --running_;
    idle_.notify_all();
  }
  return started;
}

void Workers::waitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

Server::Server(std::string address, Handler handler, ServerLimits limits)
    : address_(std::move(address)),
      handler_(std::move(handler)),
      limits_(limits),
      workers_(limits_.maxDeferred, limits_.startThread) {}

Server::~Server() {
  shutdown();
  if (listener_ >= 0) ::close(listener_);
}

Status Server::listen() {
  const std::size_t colon = address_.rfind(':');
  const std::string host = colon == std::string::npos ? address_ : address_.substr(0, colon);
  const std::string service = colon == std::string::npos ? "" : address_.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                                   service.empty() ? "0" : service.c_str(), &hints, &found);
      rc != 0) {
    return fail(fmt::format("listen tcp {}: unknown port {}", address_, service));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  const auto sysError = [&](std::string_view op) {
    std::string text = std::generic_category().message(errno);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
    return fail(fmt::format("listen tcp {}: {}: {}", address_, op, text));
  };
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sysError("socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    auto err = sysError("bind");
    ::close(fd);
    return err;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    auto err = sysError("listen");
    ::close(fd);
    return err;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.sin_port);
  listener_ = fd;
  return {};
}

Status Server::serve() {
  unsigned count = limits_.loops != 0 ? limits_.loops : std::thread::hardware_concurrency();
  count = std::max(count, 1U);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    for (unsigned i = 0; i < count; ++i) {
      loops_.push_back(std::make_unique<Loop>(*this, i == 0));
      if (!loops_.back()->ok()) {
        loops_.clear();
        return fail(
            fmt::format("serve tcp {}: {}", address_, std::generic_category().message(errno)));
      }
    }
    serving_ = true;
  }
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) threads.emplace_back([this, i] { loops_[i]->run(); });
  loops_[0]->run();
  for (auto& t : threads) t.join();
  workers_.waitIdle();
  std::unique_lock lock(mu_);
  loops_.clear();
  serving_ = false;
  changed_.notify_all();
  return {};
}

void Server::shutdown() {
  std::unique_lock lock(mu_);
  if (stopping_) {
    changed_.wait(lock, [&] { return !serving_; });
    return;
  }
  stopping_ = true;
  for (auto& loop : loops_) loop->stop();
  changed_.wait(lock, [&] { return !serving_; });
}

}  // namespace platform
