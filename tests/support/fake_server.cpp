#include "support/fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <httplib.h>
#include <zlib.h>

#include "platform/ascii.hpp"

namespace testsupport {
namespace {

using platform::ascii::equalsIgnoringCase;

// cpp-httplib writes with plain send(): a client that hung up must not end the test process.
void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The local port of socket fd, or with peer its remote one; nullopt when it has none.
std::optional<int> portOf(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) {
    return std::nullopt;
  }
  if (address.ss_family != AF_INET) return std::nullopt;
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// The process's sockets on local `port`: the listening one and the server side of its
// connections. cpp-httplib never shows its sockets to request handlers; they are found among the
// process's descriptors instead.
std::vector<int> socketsOnPort(int port) {
  std::vector<int> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    if (portOf(fd, false) == port) found.push_back(fd);
  }
  return found;
}

// The listening socket on `port`; -1 when there is none.
int listeningSocket(int port) {
  for (const int fd : socketsOnPort(port)) {
    int accepting = 0;
    socklen_t length = sizeof(accepting);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting != 0) {
      return fd;
    }
  }
  return -1;
}

// The server side of connections to `port`: every one, or the one from `remotePort` (the pair of
// ports names exactly one connection).
std::vector<int> serverSockets(int port, std::optional<int> remotePort) {
  std::vector<int> found;
  for (const int fd : socketsOnPort(port)) {
    const auto peerPort = portOf(fd, true);
    if (!peerPort || (remotePort && *peerPort != *remotePort)) continue;
    found.push_back(fd);
  }
  return found;
}

// Runs each accepted connection on a thread of its own and counts them: the one place where
// cpp-httplib hands over every new connection.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::atomic<std::size_t>& accepted) : accepted_(accepted) {}
  ~ThreadPerConnection() override { ThreadPerConnection::shutdown(); }
  ThreadPerConnection(const ThreadPerConnection&) = delete;
  ThreadPerConnection& operator=(const ThreadPerConnection&) = delete;
  ThreadPerConnection(ThreadPerConnection&&) = delete;
  ThreadPerConnection& operator=(ThreadPerConnection&&) = delete;

  // Newer cpp-httplib (Debian 13's) has enqueue answer whether it took the job; older ones
  // (Debian 12's) return nothing.
  using Enqueued =
      decltype(std::declval<httplib::TaskQueue&>().enqueue(std::declval<std::function<void()>>()));

  Enqueued enqueue(std::function<void()> fn) override {
    accepted_.fetch_add(1);
    const std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(fn));
    return static_cast<Enqueued>(true);  // taken
  }

  void shutdown() override {
    std::vector<std::thread> all;
    {
      const std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    for (auto& t : all) t.join();
  }

 private:
  std::atomic<std::size_t>& accepted_;
  // Guards threads_.
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

constexpr std::string_view kPseudoHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                               "LOCAL_PORT"};

}  // namespace

FakeReply reply(int status, std::string body, HeaderFields headers) {
  FakeReply r;
  r.Status = status;
  r.Body = std::move(body);
  r.Headers = std::move(headers);
  return r;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(std::ranges::count_if(
      Headers, [&](const auto& field) { return equalsIgnoringCase(field.first, name); }));
}

struct FakeServer::Impl {
  enum class Wait { kElapsed, kDropped, kStopping };

  Impl() {
    ignoreBrokenPipes();
    server.new_task_queue = [this] { return new ThreadPerConnection(accepted); };
    // Real servers keep a connection for many requests; cpp-httplib's default closes after 5.
    server.set_keep_alive_max_count(1'000'000);
    server.set_keep_alive_timeout(60);
    // Head and body go out in separate writes; Nagle would hold the body for the delayed ACK.
    server.set_tcp_nodelay(true);
    const httplib::Server::Handler handler = [this](const httplib::Request& request,
                                                    httplib::Response& response) {
      serve(request, response);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("fake server: cannot listen on 127.0.0.1");
    // cpp-httplib listens with a backlog of 5: a burst of hundreds of connections would then wait
    // out SYN retransmissions for seconds. Listening again only widens the queue.
    if (const int fd = listeningSocket(port); fd >= 0) ::listen(fd, SOMAXCONN);
    listener = std::thread([this] { server.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so the destructor must not come earlier.
    for (int i = 0; i < 5000 && !server.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  ~Impl() {
    stopping.store(true);
    server.stop();
    // Idle keep-alive connections would otherwise hold their threads for the keep-alive time.
    for (const int fd : serverSockets(port, std::nullopt)) ::shutdown(fd, SHUT_RDWR);
    listener.join();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  Impl(Impl&&) = delete;
  Impl& operator=(Impl&&) = delete;

  void serve(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest record;
    record.Method = request.method;
    record.Path = request.path;
    record.Target = request.target;
    record.Body = request.body;
    record.RemotePort = request.remote_port;
    for (const auto& [name, value] : request.headers) {
      const bool pseudo = std::ranges::any_of(
          kPseudoHeaders, [&](std::string_view p) { return equalsIgnoringCase(p, name); });
      if (!pseudo) record.Headers.emplace_back(name, value);
    }
    FakeHandler handler;
    {
      const std::lock_guard lock(mu);
      records.push_back(record);
      auto found = routes.find({record.Method, record.Path});
      if (found == routes.end()) found = routes.find({"", record.Path});
      if (found != routes.end()) handler = found->second;
      if (!handler) handler = otherwise;
    }
    FakeReply reply;
    if (handler) {
      reply = handler(record);
    } else {
      reply.Status = 404;
      reply.Body = "fake server: no route for " + record.Method + " " + record.Path;
      reply.Headers = {{"Content-Type", "text/plain"}};
    }
    if (reply.Delay.count() > 0 &&
        waitWatching(request.remote_port, reply.Delay) != Wait::kElapsed) {
      response.status = reply.Status;
      return;
    }
    fill(std::move(reply), response);
  }

  Wait waitWatching(int remotePort, std::chrono::milliseconds delay) {
    const auto sockets = serverSockets(port, remotePort);
    const int fd = sockets.empty() ? -1 : sockets.front();
    const auto deadline = std::chrono::steady_clock::now() + delay;
    while (!stopping.load()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Wait::kElapsed;
      // Short slices, so that stopping the server ends the wait promptly.
      const int slice = static_cast<int>(std::clamp<long>(left.count(), 1, 20));
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        continue;
      }
      pollfd watched{fd, POLLRDHUP, 0};
      if (::poll(&watched, 1, slice) > 0 &&
          (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        if (stopping.load()) break;
        {
          const std::lock_guard lock(mu);
          ++dropped;
        }
        droppedChanged.notify_all();
        return Wait::kDropped;
      }
    }
    return Wait::kStopping;
  }

  static void fill(FakeReply reply, httplib::Response& response) {
    response.status = reply.Status;
    std::string contentType = "text/plain";
    for (const auto& [name, value] : reply.Headers) {
      if (equalsIgnoringCase(name, "Content-Type")) {
        contentType = value;
      } else {
        response.headers.emplace(name, value);
      }
    }
    if (reply.Body.empty()) {
      if (reply.Headers.end() != std::ranges::find_if(reply.Headers, [](const auto& field) {
            return equalsIgnoringCase(field.first, "Content-Type");
          })) {
        response.set_header("Content-Type", contentType);
      }
      return;
    }
    // A content provider, unlike a plain body, is sent as it is: cpp-httplib compresses plain
    // bodies on its own whenever the client accepts gzip.
    const auto body = std::make_shared<const std::string>(std::move(reply.Body));
    const std::size_t sent = std::min(reply.CutAfter.value_or(body->size()), body->size());
    response.set_content_provider(
        body->size(), contentType,
        [body, sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset >= sent) return false;  // ends the connection mid-body
          return sink.write(body->data() + offset, std::min(length, sent - offset));
        });
  }

  httplib::Server server;
  std::thread listener;
  int port = 0;
  std::atomic<bool> stopping = false;
  std::atomic<std::size_t> accepted = 0;

  // Guards routes, otherwise, records and dropped.
  mutable std::mutex mu;
  mutable std::condition_variable droppedChanged;
  std::map<std::pair<std::string, std::string>, FakeHandler> routes;
  FakeHandler otherwise;
  std::vector<RecordedRequest> records;
  std::size_t dropped = 0;
};

FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {}

FakeServer::~FakeServer() = default;

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

int FakeServer::port() const { return impl_->port; }

void FakeServer::route(std::string method, std::string path, FakeReply reply) {
  route(std::move(method), std::move(path),
        [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeServer::route(std::string method, std::string path, FakeHandler handler) {
  const std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeServer::fallback(FakeHandler handler) {
  const std::lock_guard lock(impl_->mu);
  impl_->otherwise = std::move(handler);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->records;
}

std::size_t FakeServer::connectionCount() const { return impl_->accepted.load(); }

std::size_t FakeServer::droppedCount() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->dropped;
}

bool FakeServer::waitForDropped(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->droppedChanged.wait_for(lock, limit, [&] { return impl_->dropped >= count; });
}

struct RawServer::Impl {
  explicit Impl(std::string bytes) : reply(std::move(bytes)) {
    ignoreBrokenPipes();
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wakeFd = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (listenFd < 0 || wakeFd < 0 ||
        ::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listenFd, 16) != 0) {
      closeAll();
      throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
    }
    port = portOf(listenFd, false).value_or(0);
    acceptor = std::thread([this] { run(); });
  }

  ~Impl() {
    const std::uint64_t one = 1;
    static_cast<void>(::write(wakeFd, &one, sizeof(one)));
    acceptor.join();
    closeAll();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  Impl(Impl&&) = delete;
  Impl& operator=(Impl&&) = delete;

  void closeAll() const {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Waits until fd is readable; false when the server is being stopped.
  [[nodiscard]] bool waitReadable(int fd) const {
    std::array<pollfd, 2> watched{pollfd{fd, POLLIN, 0}, pollfd{wakeFd, POLLIN, 0}};
    while (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno != EINTR) return false;
    }
    return watched[1].revents == 0;
  }

  void run() {
    while (waitReadable(listenFd)) {
      const int connection = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      answer(connection);
      ::close(connection);
    }
  }

  void answer(int connection) {
    std::string received;
    std::size_t headEnd = std::string::npos;
    std::size_t wanted = std::string::npos;
    std::array<char, 4096> buffer{};
    // 1 MiB: enough for any request a test sends.
    while (received.size() < (1U << 20) &&
           (wanted == std::string::npos || received.size() < wanted)) {
      if (!waitReadable(connection)) return;
      const auto n = ::recv(connection, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received.append(buffer.data(), static_cast<std::size_t>(n));
      if (headEnd == std::string::npos) {
        headEnd = received.find("\r\n\r\n");
        if (headEnd != std::string::npos) wanted = headEnd + 4 + contentLength(received, headEnd);
      }
    }
    if (headEnd == std::string::npos) return;
    {
      const std::lock_guard lock(mu);
      heads.push_back(received.substr(0, headEnd + 4));
    }
    std::string_view rest = reply;
    while (!rest.empty()) {
      const auto n = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  static std::size_t contentLength(const std::string& received, std::size_t headEnd) {
    std::size_t lineStart = received.find("\r\n") + 2;
    while (lineStart < headEnd) {
      const auto lineEnd = received.find("\r\n", lineStart);
      const std::string_view line(received.data() + lineStart, lineEnd - lineStart);
      constexpr std::string_view kName = "content-length:";
      if (line.size() > kName.size() && equalsIgnoringCase(line.substr(0, kName.size()), kName)) {
        try {
          return std::stoul(std::string(line.substr(kName.size())));
        } catch (const std::exception&) {
          return 0;
        }
      }
      lineStart = lineEnd + 2;
    }
    return 0;
  }

  const std::string reply;
  int listenFd = -1;
  int wakeFd = -1;
  int port = 0;
  std::thread acceptor;
  // Guards heads.
  mutable std::mutex mu;
  std::vector<std::string> heads;
};

RawServer::RawServer(std::string reply) : impl_(std::make_unique<Impl>(std::move(reply))) {}

RawServer::~RawServer() = default;

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> RawServer::requestHeads() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->heads;
}

std::string gzipCompress(std::string_view text) {
  z_stream stream{};
  // 16 + 15: the gzip wrapper around a full-size window.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("gzip: cannot start");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  // zlib's interface is not const-correct; it only reads the input.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("gzip: cannot compress");
  return out;
}

}  // namespace testsupport

// cpp-httplib comes precompiled, without ThreadSanitizer instrumentation: later connection
// threads read the function-local statics (regexes) that the first one built through an inlined
// guard check ThreadSanitizer cannot see, so its own memcpy/memcmp calls look racy. Those calls
// are ignored; our handlers, which run below the library's frames, stay checked. The runtime
// reads this list when a test binary starts under ThreadSanitizer.
extern "C" const char* __tsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "called_from_lib:libcpp-httplib.so\n";
}
