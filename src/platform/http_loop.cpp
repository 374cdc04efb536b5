#include "platform/http_loop.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>
#include <utility>

#include <boost/beast/http/error.hpp>
#include <fmt/format.h>
#include <malloc.h>

#include "platform/ascii.hpp"
#include "platform/http_status.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"

namespace platform {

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

// Empty lines skipped before a request line: some clients end a body with one more CRLF. Go
// skips one, nginx any number; a few at most, so they cannot stand in for a request.
constexpr int kMaxEmptyLines = 8;

// After the last reply, incoming bytes are read and dropped for a while before closing, so that
// closing with unread data does not reset the connection before the client has read the reply.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerLimit = std::size_t{4} * 1024 * 1024;
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
// Most requests fit a small read; the large one is taken only when a read fills the small one.
constexpr std::size_t kSmallReadChunk = 4096;
// The status line and the server's own header fields fit; a handler's fields may add to it.
constexpr std::size_t kHeadRoom = 256;
// A body left unread by a reply that did not need it is drained, so the connection can serve
// the next request, only while what is left is below this; beyond it the connection closes
// after the reply. Go's server draws the line at 256 KiB too.
constexpr std::uint64_t kDrainLimit = std::uint64_t{256} * 1024;
// A loop gives freed memory back to the system once this many of its connections have gone.
constexpr std::size_t kTrimAfterClosed = 256;
// Under a sanitizer the memory is the sanitizer's, not glibc's: glibc's trim has nothing to give
// back there, and with ASan it has crashed on arenas glibc never set up.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kTrim = false;
#else
constexpr bool kTrim = true;
#endif

}  // namespace

void Connection::start() {
  phase_ = Phase::kIdle;
  setDeadline(SteadyClock::now() + loop_.context().limits.readHeader);
  nextRequest();
}

void Connection::nextRequest() {
  phase_ = Phase::kIdle;
  // A connection opened with no request yet waits as long as a request's headers may take;
  // between requests it waits the idle limit.
  if (servedOne_) setDeadline(SteadyClock::now() + loop_.context().limits.idle);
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
  res_.refused = nullptr;
  sent_ = 0;
  emptyLines_ = 0;
  res_.afterBody = nullptr;
  bodyLease_.reset();
  headerDone_ = false;
  keepAlive_ = true;
}

void Connection::setDeadline(SteadyClock::time_point t) { loop_.schedule(*this, t); }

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
  if ((events & EPOLLOUT) != 0 && sent_ < out_.size()) {
    // The rest of a 100 Continue.
    const Write w = writePending();
    if (w == Write::kFailed) return;
    if (w == Write::kDone) loop_.setInterest(this, EPOLLIN | EPOLLRDHUP);
  }
  if ((events & EPOLLIN) != 0 || (events & EPOLLRDHUP) != 0) readInput();
}

void Connection::readInput() {
  if (phase_ == Phase::kLingering) {
    char scratch[16 * 1024];
    for (;;) {
      const ssize_t n = ::recv(fd(), scratch, sizeof scratch, 0);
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
  const ssize_t n = ::recv(fd(), buf.data(), buf.size(), 0);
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
  const ServerLimits& limits = loop_.context().limits;
  if (phase_ == Phase::kIdle) {
    if (in_.size() == 0) {
      if (eof_) loop_.close(this);
      return;
    }
    phase_ = Phase::kReading;
    const auto now = SteadyClock::now();
    readDeadline_ = now + limits.read;
    setDeadline(std::min(now + limits.readHeader, readDeadline_));
    parser_.emplace(req_, limits.maxBody);
    // Parsing stops after the head: the handler decides whether the body is read at all.
    parser().eager(false);
  }
  if (phase_ == Phase::kDraining) {
    drain();
    return;
  }
  if (phase_ != Phase::kReading) return;
  if (!parser().got_some()) {
    switch (skipEmptyLines()) {
      case EmptyLines::kSkipped:
        break;
      case EmptyLines::kWait:
        if (eof_) loop_.close(this);
        return;
      case EmptyLines::kTooMany:
        failWith(kBadRequest);
        return;
    }
  }

  boost::beast::error_code ec;
  while (in_.size() > 0 && !parser().is_done()) {
    const std::size_t used = parser().put(in_.data(), ec);
    in_.consume(used);
    if (!headerDone_ && parser().is_header_done() && parser().refusal() == Refusal::kNone) {
      headerDone_ = true;
      onHead();
      if (closed_ || phase_ != Phase::kReading) return;  // answered without reading the body
      continue;
    }
    if (ec || used == 0) break;
  }
  if (ec == http::error::need_more) ec = {};
  if (ec && parser().truncated()) {
    onBody();  // the rest of an over-long body stays unread
    return;
  }
  if (ec) {
    if (parser().refusal() == Refusal::kUnknownCoding) {
      failWith(kNotImplemented);
    } else if (parser().refusal() == Refusal::kVersion ||
               (ec == http::error::bad_version && wellFormedVersion())) {
      // Beast takes only 1.0 and 1.1; like Go, a well-formed other version is not a bad request.
      failWith(kVersionNotSupported);
    } else if (ec == http::error::header_limit) {
      failWith(kHeaderTooLarge);
    } else if (headerDone_) {
      // A malformed chunk: the handler learns that its body is unreadable.
      req_.bodyError_ = Error{"malformed chunked encoding"};
      onBody();
    } else {
      failWith(kBadRequest);
    }
    return;
  }
  if (parser().is_done()) {
    onBody();
    return;
  }
  if (headerDone_) {
    if (const auto err = unreadableChunkFraming()) {
      req_.bodyError_ = Error{std::string(*err)};
      onBody();
      return;
    }
  }
  if (eof_) {
    if (!headerDone_) {
      loop_.close(this);  // the client went away mid-request: nothing to answer
      return;
    }
    req_.bodyError_ = Error{"unexpected EOF"};
    onBody();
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
  if (eol > kChunkLineLimit) return "header line too long";  // npos too: no end in sight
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
        onBody();
        return;
      }
      loop_.close(this);
      return;
    case Phase::kDeferred:
      return;  // runs to its end; its reply then meets the write deadline
    case Phase::kDraining:
      keepAlive_ = false;  // the rest of the body is not coming in time: reply and close
      finish();
      return;
    case Phase::kIdle:
    case Phase::kWriting:
    case Phase::kLingering:
      loop_.close(this);
      return;
  }
}

// Whether the request line the parser refused, still held in the buffer, is "method SP target
// SP HTTP/d.d" CRLF: only then is the version at fault and not the line.
bool Connection::wellFormedVersion() const {
  const auto held = std::string_view(static_cast<const char*>(in_.data().data()), in_.size());
  const std::size_t eol = held.find('\n');
  if (eol == std::string_view::npos || eol == 0 || held[eol - 1] != '\r') return false;
  const std::string_view line = held.substr(0, eol - 1);
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == 0 || first == std::string_view::npos || last == first + 1 ||
      line.find(' ', first + 1) != last) {
    return false;
  }
  const std::string_view v = line.substr(last + 1);
  return v.size() == 8 && v.starts_with("HTTP/") && ascii::isDigit(v[5]) && v[6] == '.' &&
         ascii::isDigit(v[7]);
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

void Connection::onHead() {
  const ServerLimits& limits = loop_.context().limits;
  const auto now = SteadyClock::now();
  req_.received_ = now;
  writeDeadline_ = now + limits.write;
  setDeadline(readDeadline_);
  keepAlive_ = wantsKeepAlive();
  req_.bodyUnread_ = !parser().is_done();
  const std::string_view target = parser().target();
  if (target == "*" && req_.method_ == "OPTIONS") {
    reply();  // server-wide OPTIONS: answered here, never routed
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
    loop_.context().handler(req_, res_);
  } catch (...) {
    loop_.close(this);  // a handler that throws gets no reply; the process goes on
    return;
  }
  if (!res_.afterBody) {
    afterHandler();
    return;
  }
  if (!req_.bodyUnread_) {
    onBody();
    return;
  }
  // Taken whole before the first byte is read, so that an admitted body always completes.
  const auto length = parser().content_length();
  const std::size_t need =
      length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, limits.maxBody))
             : limits.maxBody;
  if (!loop_.bodyBudget().take(need, bodyLease_)) {
    refuseBusy();
    return;
  }
  // The client waits for this before sending its body; HTTP/1.0 has no interim replies.
  if (parser().httpVersion() >= 11 && equalsIgnoringCase(req_.header("Expect"), "100-continue") &&
      !sendContinue()) {
    return;
  }
  parser().eager(true);
}

void Connection::onBody() {
  req_.bodyUnread_ = false;
  auto rest = std::exchange(res_.afterBody, nullptr);
  res_.refused = nullptr;
  try {
    rest(req_, res_);
  } catch (...) {
    loop_.close(this);
    return;
  }
  // The body's buffer goes once no handler can read it any more.
  if (!res_.deferred || req_.body_.empty()) {
    std::string().swap(req_.body_);
    bodyLease_.reset();
  }
  afterHandler();
}

void Connection::afterHandler() {
  if (!res_.deferred) {
    reply();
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
  if (!loop_.workers().start(std::move(run))) {
    // Blocking work never runs here: the loop would stall every other connection it serves.
    stop_.reset();
    req_.stop_ = {};
    phase_ = Phase::kReading;
    loop_.setInterest(this, EPOLLIN | EPOLLRDHUP);
    refuseBusy();
  }
}

void Connection::refuseBusy() {
  res_.afterBody = nullptr;
  res_.status = 503;
  res_.headers.clear();
  res_.setHeader("Content-Type", "application/json");
  res_.setHeader("Retry-After", "1");
  res_.body = "{\"error\":\"server busy\"}\n";
  if (auto refused = std::exchange(res_.refused, nullptr)) {
    try {
      refused(req_, res_);
    } catch (...) {
      keepAlive_ = false;  // the 503 still goes out, and this connection ends with it
    }
  }
  reply();
}

void Connection::reply() {
  if (!req_.bodyUnread_) {
    finish();
    return;
  }
  // Like Go: a client that waits for 100 Continue before sending, or a body that would take
  // long to read, closes the connection after the reply instead.
  const auto left = parser().content_length_remaining();
  const bool waitsForContinue = equalsIgnoringCase(req_.header("Expect"), "100-continue");
  if (!keepAlive_ || eof_ || waitsForContinue || (left && *left >= kDrainLimit)) {
    keepAlive_ = false;
    finish();
    return;
  }
  phase_ = Phase::kDraining;
  parser().discardBody();
  parser().eager(true);
  drain();
}

void Connection::drain() {
  boost::beast::error_code ec;
  while (in_.size() > 0 && !parser().is_done() && parser().discarded() <= kDrainLimit) {
    const std::size_t used = parser().put(in_.data(), ec);
    in_.consume(used);
    if (ec || used == 0) break;
  }
  if (ec == http::error::need_more) ec = {};
  if (!ec && parser().is_done()) {
    req_.bodyUnread_ = false;
    finish();
    return;
  }
  if (ec || eof_ || parser().discarded() > kDrainLimit || unreadableChunkFraming()) {
    keepAlive_ = false;  // nothing after this body could be told apart from it
    finish();
  }
}

void Connection::onDeferredDone() {
  if (stop_) stop_->request_stop();
  stop_.reset();
  req_.stop_ = {};
  phase_ = Phase::kReading;
  if (SteadyClock::now() >= writeDeadline_) {
    loop_.close(this);  // too late to answer: the client sees the connection close
    return;
  }
  std::string().swap(req_.body_);
  bodyLease_.reset();
  loop_.setInterest(this, EPOLLIN | EPOLLRDHUP);
  reply();
}

void Connection::finish() {
  const bool isHead = req_.method_ == "HEAD";
  keepAlive_ = keepAlive_ && !parser().truncated() && !req_.bodyError_ && !eof_;
  servedOne_ = true;
  out_.erase(0, sent_);  // what is left of a 100 Continue goes first
  // The reply in one allocation; growing by doubling took one per power of two, every request.
  out_.reserve(out_.size() + kHeadRoom + res_.body.size());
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

Connection::Write Connection::writePending() {
  while (sent_ < out_.size()) {
    const ssize_t n = ::send(fd(), out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
    if (n > 0) {
      sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return Write::kBlocked;
    loop_.close(this);
    return Write::kFailed;
  }
  return Write::kDone;
}

bool Connection::sendContinue() {
  std::size_t sent = 0;
  while (sent < kContinue.size()) {
    const ssize_t n = ::send(fd(), kContinue.data() + sent, kContinue.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    loop_.close(this);
    return false;
  }
  if (sent == kContinue.size()) return true;
  // The rest goes out when the socket takes it, while the body is read; the reply waits for it.
  out_.assign(kContinue.substr(sent));
  sent_ = 0;
  loop_.setInterest(this, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
  return true;
}

Connection::EmptyLines Connection::skipEmptyLines() {
  for (;;) {
    const auto held = std::string_view(static_cast<const char*>(in_.data().data()), in_.size());
    std::size_t length = 0;
    if (held.starts_with('\n')) {
      length = 1;
    } else if (held.starts_with("\r\n")) {
      length = 2;
    } else if (held.empty() || held == "\r") {
      return EmptyLines::kWait;
    } else {
      return EmptyLines::kSkipped;
    }
    if (++emptyLines_ > kMaxEmptyLines) return EmptyLines::kTooMany;
    in_.consume(length);
  }
}

void Connection::flush() {
  switch (writePending()) {
    case Write::kFailed:
      return;
    case Write::kBlocked:
      loop_.setInterest(this, EPOLLOUT);
      return;
    case Write::kDone:
      break;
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
  keepAlive_ = false;
  out_.erase(0, sent_);  // what is left of a 100 Continue goes first
  out_.append(reply);
  sent_ = 0;
  phase_ = Phase::kWriting;
  writeDeadline_ = SteadyClock::now() + loop_.context().limits.write;
  setDeadline(writeDeadline_);
  flush();
}

void Connection::linger() {
  ::shutdown(fd(), SHUT_WR);
  // Nothing more is served here: what was read and held goes now, not when the linger ends.
  in_.consume(in_.size());
  in_.shrink_to_fit();
  std::string().swap(req_.body_);
  bodyLease_.reset();
  phase_ = Phase::kLingering;
  setDeadline(SteadyClock::now() + kLingerTime);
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

Loop::Loop(ServerContext& context, bool accepts)
    : context_(context),
      accepts_(accepts),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!epoll_ || !wake_) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) return;
  if (accepts_) {
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.ptr = this;  // the listener
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, context_.listener.get(), &lev) != 0) return;
  }
  ok_ = true;
}

Loop::~Loop() = default;

void Loop::wake() {
  const std::uint64_t one = 1;
  // Fails only when the counter would overflow, and then the loop is awake already.
  [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

void Loop::adopt(UniqueFd fd) {
  {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(fd));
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

void Loop::add(UniqueFd fd) {
  auto owned = std::make_unique<Connection>(*this, std::move(fd));
  Connection* c = owned.get();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = c;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->fd(), &ev) != 0) return;  // closed as it goes
  connections_.emplace(c, std::move(owned));
  c->start();
}

void Loop::setInterest(Connection* c, std::uint32_t events) {
  if (c->interest == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = c;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c->fd(), &ev) != 0) {
    // A socket the kernel no longer watches for us would hang: closed at the end of the round,
    // once no handler of this round still uses it.
    broken_.push_back(c);
    return;
  }
  c->interest = events;
}

void Loop::close(Connection* c) {
  // A deferred handler's thread still uses the connection: it ends only after complete().
  if (c->deferred()) return;
  const auto it = connections_.find(c);
  if (it == connections_.end()) return;
  c->closeSocket();
  c->markClosed();
  c->unschedule();
  closed_.push_back(std::move(it->second));
  connections_.erase(it);
}

void Loop::acceptAll() {
  const auto& loops = context_.loops;
  for (int i = 0; i < 64; ++i) {
    UniqueFd fd(::accept4(context_.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop accepting for a moment rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return;
    }
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // New connections go round the loops so that each core gets its share.
    Loop* target = loops[nextLoop_++ % loops.size()].get();
    if (target == this) {
      add(std::move(fd));
    } else {
      target->adopt(std::move(fd));
    }
  }
}

void Loop::checkDeadlines() {
  std::vector<TimerEntry*> due;
  timers_.expire(SteadyClock::now(), due);
  for (TimerEntry* e : due) {
    // Only connections are scheduled on this wheel.
    auto* c = static_cast<Connection*>(e);
    if (connections_.contains(c)) c->onDeadline();
  }
  trimAfterBurst();
}

void Loop::trimAfterBurst() {
  peak_ = std::max(peak_, connections_.size());
  if (peak_ - connections_.size() < kTrimAfterClosed) return;
  // The closed connections' memory sits free in the allocator; hand it back to the system.
  if constexpr (kTrim) ::malloc_trim(0);
  peak_ = connections_.size();
}

void Loop::run() {
  epoll_event events[128];
  for (;;) {
    // With no connection there is no deadline to watch: sleep until something happens.
    const int timeout = connections_.empty() ? -1 : timers_.untilNextTick(SteadyClock::now());
    const int n = ::epoll_wait(epoll_.get(), events, 128, timeout);
    std::optional<LogBatch> batch(std::in_place);  // this round's log lines leave in one write
    for (int i = 0; i < std::max(n, 0); ++i) {
      void* tag = events[i].data.ptr;
      if (tag == nullptr) {
        std::uint64_t count = 0;
        // Only clears the counter; a failed read leaves the loop awake once more, no harm.
        [[maybe_unused]] const ssize_t got = ::read(wake_.get(), &count, sizeof count);
        continue;
      }
      if (tag == this) {
        acceptAll();
        continue;
      }
      auto* c = static_cast<Connection*>(tag);
      if (connections_.contains(c)) c->onEvents(events[i].events);
    }
    std::vector<UniqueFd> inbox;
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
    for (UniqueFd& fd : inbox) {
      if (!stopping) add(std::move(fd));  // otherwise closed as the inbox goes
    }
    if (stopping) {
      std::vector<Connection*> closable;
      for (const auto& [c, owned] : connections_) {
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
    for (Connection* c : broken_) {
      if (connections_.contains(c) && c->closeForShutdown()) close(c);
    }
    broken_.clear();
    closed_.clear();
    if (stopping && connections_.empty()) return;
  }
}

}  // namespace platform
