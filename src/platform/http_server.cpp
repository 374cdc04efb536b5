#include "platform/http_server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>
#include <unordered_map>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "platform/query.hpp"

namespace platform {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

// ---- Disconnect watching -------------------------------------------------------------------

// One epoll thread watches the sockets of handlers that asked for their cancellation, and stops
// a handler's work when its client hangs up. Started on first use.
class DisconnectWatcher {
 public:
  static DisconnectWatcher& instance() {
    static auto* w = new DisconnectWatcher();  // never destroyed: detached threads may use it
    return *w;
  }

  void watch(int fd, std::stop_source stop) {
    {
      std::lock_guard lock(mu_);
      watched_[fd] = std::move(stop);
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::lock_guard lock(mu_);
      watched_.erase(fd);
    }
  }

  void unwatch(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(mu_);
    watched_.erase(fd);
  }

 private:
  DisconnectWatcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        if ((events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) continue;
        const auto it = watched_.find(events[i].data.fd);
        if (it != watched_.end()) it->second.request_stop();
      }
    }
  }

  int epoll_;
  std::mutex mu_;  // guards watched_
  std::unordered_map<int, std::stop_source> watched_;
};

// ---- Socket I/O against deadlines ----------------------------------------------------------

boost::system::error_code timeoutError() {
  return boost::asio::error::make_error_code(boost::asio::error::timed_out);
}

// Waits until fd is ready for events or the deadline passes.
boost::system::error_code waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return timeoutError();
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (n > 0) return {};
    if (n == 0) return timeoutError();
    if (errno != EINTR) return {errno, boost::system::system_category()};
  }
}

// A SyncReadStream over a non-blocking socket whose reads fail once the deadline passes.
class DeadlineStream {
 public:
  explicit DeadlineStream(int fd) : fd_(fd) {}

  void setDeadline(Clock::time_point d) { deadline_ = d; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    auto it = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    while (it != end && boost::asio::buffer(*it).size() == 0) ++it;
    if (it == end) return 0;
    const boost::asio::mutable_buffer b = *it;
    for (;;) {
      if (Clock::now() >= deadline_) {
        ec = timeoutError();
        return 0;
      }
      const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = {errno, boost::system::system_category()};
        return 0;
      }
      ec = waitReady(fd_, POLLIN, deadline_);
      if (ec) return 0;
    }
  }

 private:
  int fd_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

boost::system::error_code writeAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (Clock::now() >= deadline) return timeoutError();
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ec = waitReady(fd, POLLOUT, deadline)) return ec;
      continue;
    }
    return {errno, boost::system::system_category()};
  }
  return {};
}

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

std::string_view reasonPhrase(int status) {
  const auto s = http::obsolete_reason(static_cast<http::status>(status));
  return {s.data(), s.size()};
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

// 1 MiB of headers, as other servers allow by default, plus room for the request line.
constexpr std::uint32_t kHeaderLimit = (1U << 20) + 4096;
// An unread request body up to this size is read and dropped so the connection can serve the
// next request; a longer one closes the connection instead.
constexpr std::size_t kDrainLimit = 256 * 1024;
// After the last reply, incoming bytes are read and dropped for a while before closing, so that
// closing with unread data does not reset the connection before the client has read the reply.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;

// Splits a request target into decoded path and raw query; nullopt when it is malformed.
std::optional<std::pair<std::string, std::string>> splitTarget(std::string_view target) {
  std::string_view rest = target;
  if (!rest.empty() && rest.front() != '/') {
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
  return std::pair{std::move(*path), std::string(rawQuery)};
}

}  // namespace

// ---- Connection ----------------------------------------------------------------------------

class Connection {
 public:
  Connection(int fd, const Handler& handler, const ServerLimits& limits)
      : fd_(fd), handler_(handler), limits_(limits), stream_(fd) {}

  void run();

  Result<std::string> readBody(std::size_t limit);
  void watch(const std::stop_source& stop) {
    DisconnectWatcher::instance().watch(fd_, stop);
    watching_ = true;
  }

 private:
  // Serves one request; false when the connection is to be closed.
  bool serveOne();
  bool drainBody();
  void linger();

  int fd_;
  const Handler& handler_;
  const ServerLimits& limits_;
  DeadlineStream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Clock::time_point readDeadline_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyBroken_ = false;  // the body was cut at a limit or failed: the connection cannot go on
  bool watching_ = false;
};

void Connection::run() {
  bool first = true;
  while (true) {
    if (!first && buffer_.size() == 0) {
      // Idle keep-alive connection: wait for the next request's first byte.
      if (waitReady(fd_, POLLIN, Clock::now() + limits_.idle)) return;
    }
    first = false;
    if (!serveOne()) return;
  }
}

bool Connection::serveOne() {
  const auto start = Clock::now();
  readDeadline_ = start + limits_.read;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(boost::none);
  expectContinue_ = continueSent_ = bodyBroken_ = false;

  boost::system::error_code ec;
  stream_.setDeadline(std::min(start + limits_.readHeader, readDeadline_));
  http::read_header(stream_, buffer_, *parser_, ec);
  if (ec) {
    if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
        ec == boost::asio::error::timed_out || ec == http::error::partial_message) {
      return false;  // the client went away or stalled: nothing to answer
    }
    if (ec == http::error::header_limit) {
      (void)writeAll(fd_, kHeaderTooLarge, Clock::now() + limits_.write);
    } else {
      (void)writeAll(fd_, kBadRequest, Clock::now() + limits_.write);
    }
    linger();
    return false;
  }
  const auto headersRead = Clock::now();
  const auto& msg = parser_->get();
  if (msg.version() != 10 && msg.version() != 11) {
    (void)writeAll(fd_, kVersionNotSupported, headersRead + limits_.write);
    linger();
    return false;
  }

  Request req;
  req.connection_ = this;
  req.method_ = std::string(msg.method_string());
  const std::string_view target = msg.target();
  for (const auto& f : msg) {
    req.headers_.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  const bool hasHost = msg.find(http::field::host) != msg.end();
  Response res;
  bool keepAlive = msg.keep_alive();
  const bool isHead = req.method_ == "HEAD";
  if (target == "*" && req.method_ == "OPTIONS") {
    res.headers.clear();  // server-wide OPTIONS: answered here, never routed
  } else {
    auto split = splitTarget(target);
    if (!split || (msg.version() == 11 && !hasHost) || target == "*") {
      (void)writeAll(fd_, kBadRequest, headersRead + limits_.write);
      linger();
      return false;
    }
    req.path_ = std::move(split->first);
    req.rawQuery_ = std::move(split->second);
    expectContinue_ = iequals(req.header("Expect"), "100-continue");

    try {
      handler_(req, res);
    } catch (...) {
      // A handler that throws gets no reply; the connection closes and the process goes on.
      if (req.stop_) req.stop_->request_stop();
      if (watching_) DisconnectWatcher::instance().unwatch(fd_);
      return false;
    }
  }
  if (req.stop_) req.stop_->request_stop();
  if (watching_) {
    DisconnectWatcher::instance().unwatch(fd_);
    watching_ = false;
  }

  if (!parser_->is_done()) {
    // Unread body: drop a small remainder so the connection can go on, else close after the
    // reply. A client still waiting for "100 Continue" has sent nothing: close.
    if (bodyBroken_ || (expectContinue_ && !continueSent_) || !drainBody()) keepAlive = false;
  }

  std::string out;
  out.reserve(256 + (isHead ? 0 : res.body.size()));
  out.append("HTTP/1.1 ").append(std::to_string(res.status)).push_back(' ');
  out.append(reasonPhrase(res.status)).append("\r\n");
  for (const auto& [name, value] : res.headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!keepAlive) {
    out.append("Connection: close\r\n");
  } else if (msg.version() == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("Date: ").append(httpDate()).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(res.body.size())).append("\r\n\r\n");
  if (!isHead) out.append(res.body);
  if (writeAll(fd_, out, headersRead + limits_.write)) return false;
  if (!keepAlive) {
    linger();
    return false;
  }
  return true;
}

Result<std::string> Connection::readBody(std::size_t limit) {
  std::string out;
  if (bodyBroken_) return fail("http: invalid Read on closed Body");
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (writeAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n", readDeadline_)) {
      bodyBroken_ = true;
      return fail("http: could not send 100 Continue");
    }
  }
  stream_.setDeadline(readDeadline_);
  constexpr std::size_t kChunk = 64 * 1024;
  while (!parser_->is_done() && out.size() < limit) {
    const std::size_t want = std::min(limit - out.size(), kChunk);
    const std::size_t old = out.size();
    out.resize(old + want);
    auto& body = parser_->get().body();
    body.data = out.data() + old;
    body.size = want;
    boost::system::error_code ec;
    http::read_some(stream_, buffer_, *parser_, ec);
    out.resize(old + (want - body.size));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      bodyBroken_ = true;
      if (ec == boost::asio::error::timed_out) return fail("i/o timeout");
      if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
          ec == boost::asio::error::eof) {
        return fail("unexpected EOF");
      }
      return fail(ec.message());
    }
  }
  if (!parser_->is_done()) bodyBroken_ = true;  // cut at the limit: the rest stays unread
  return out;
}

bool Connection::drainBody() {
  if (expectContinue_ && !continueSent_) return false;
  stream_.setDeadline(readDeadline_);
  std::size_t drained = 0;
  char scratch[16 * 1024];
  while (!parser_->is_done()) {
    if (drained > kDrainLimit) return false;
    auto& body = parser_->get().body();
    body.data = scratch;
    body.size = sizeof scratch;
    boost::system::error_code ec;
    http::read_some(stream_, buffer_, *parser_, ec);
    drained += sizeof scratch - body.size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return false;
  }
  return true;
}

void Connection::linger() {
  ::shutdown(fd_, SHUT_WR);
  const auto deadline = Clock::now() + kLingerTime;
  char scratch[16 * 1024];
  std::size_t dropped = 0;
  while (dropped < kLingerLimit) {
    if (waitReady(fd_, POLLIN, deadline)) return;
    const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    dropped += static_cast<std::size_t>(n);
  }
}

// ---- Request / Response --------------------------------------------------------------------

std::string_view Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (iequals(k, name)) return v;
  }
  return {};
}

std::vector<std::string_view> Request::headerValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers_) {
    if (iequals(k, name)) out.emplace_back(v);
  }
  return out;
}

Result<std::string> Request::readBody(std::size_t limit) {
  if (connection_ == nullptr) return std::string();
  return connection_->readBody(limit);
}

Context Request::context() {
  if (!stop_) {
    stop_.emplace();
    if (connection_ != nullptr) connection_->watch(*stop_);
  }
  return Context{stop_->get_token()};
}

void Response::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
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

Server::Server(std::string address, Handler handler, ServerLimits limits)
    : address_(std::move(address)), handler_(std::move(handler)), limits_(limits) {}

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
    std::string text = std::strerror(errno);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
    return fail(fmt::format("listen tcp {}: {}: {}", address_, op, text));
  };
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  while (!stopping_.load()) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (stopping_.load()) break;
      // Out of descriptors or a connection that died in the queue: back off, keep serving.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
          errno == ENOBUFS || errno == ENOMEM || errno == EPROTO || errno == EPERM) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        continue;
      }
      return fail(fmt::format("accept tcp {}: {}", address_, std::strerror(errno)));
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(mu_);
      if (stopping_.load()) {
        ::close(fd);
        break;
      }
      connections_.push_back(fd);
      ++running_;
    }
    try {
      std::thread([this, fd] { runConnection(fd); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: drop this connection, keep serving the others.
      std::lock_guard lock(mu_);
      std::erase(connections_, fd);
      --running_;
      ::close(fd);
    }
  }
  return {};
}

void Server::runConnection(int fd) {
  try {
    Connection c(fd, handler_, limits_);
    c.run();
  } catch (...) {  // NOLINT(bugprone-empty-catch): one bad connection never ends the process
  }
  std::lock_guard lock(mu_);
  std::erase(connections_, fd);
  ::close(fd);
  if (--running_ == 0) idle_.notify_all();
}

void Server::shutdown() {
  if (stopping_.exchange(true)) return;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  std::unique_lock lock(mu_);
  for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  idle_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace platform
