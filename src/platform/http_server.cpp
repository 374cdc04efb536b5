/*
 * Opens the listening socket and runs the event loops until shutdown. listen() leaves the socket
 * in the context, from which the accepting loop takes it, so it must come before serve(). serve()
 * blocks its caller, which runs the first loop itself while the others get threads. shutdown()
 * comes from another thread, stops the loops and waits until serve() has taken them down; mu_
 * guards that handshake.
 */
#include "platform/http_server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/http_loop.hpp"
#include "platform/listen_port.hpp"

namespace platform {

// The later members are built from the member limits, since l has been moved from; limits must
// therefore be declared before workers and bodyBudget.
ServerContext::ServerContext(Handler h, ServerLimits l)
    : handler(std::move(h)),
      limits(std::move(l)),
      workers(limits.maxDeferred, limits.startThread),
      bodyBudget(limits.bodyBudget) {}

ServerContext::~ServerContext() = default;

Server::Server(std::string address, Handler handler, ServerLimits limits)
    : address_(std::move(address)), context_(std::move(handler), std::move(limits)) {}

Server::~Server() { shutdown(); }

Status Server::listen() {
  const std::size_t colon = address_.rfind(':');
  const std::string host = colon == std::string::npos ? address_ : address_.substr(0, colon);
  const auto service = listenPort(colon == std::string::npos ? "" : address_.substr(colon + 1));
  if (!service) return std::unexpected(service.error());
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                                   service->empty() ? "0" : service->c_str(), &hints, &found);
      rc != 0) {
    return fail(fmt::format("listen tcp {}: unknown port {}", address_, *service));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  // Reads errno, so it must be called right after the call that failed.
  const auto sysError = [&](std::string_view op) {
    std::string text = std::generic_category().message(errno);
    if (!text.empty()) text[0] = ascii::lower(text[0]);
    return fail(fmt::format("listen tcp {}: {}: {}", address_, op, text));
  };
  UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return sysError("socket");
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0) return sysError("bind");
  if (::listen(fd.get(), SOMAXCONN) != 0) return sysError("listen");
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  // Read back from the socket because with port 0 the kernel picks the port.
  port_ = ntohs(bound.sin_port);
  context_.listener = std::move(fd);
  return {};
}

Status Server::serve() {
  const unsigned configured = context_.limits.loops;
  // hardware_concurrency() may return 0, hence the minimum of one loop below.
  unsigned count = configured != 0 ? configured : std::thread::hardware_concurrency();
  count = std::max(count, 1U);
  auto& loops = context_.loops;
  {
    // Held until all loops exist, so shutdown() either comes first and nothing starts, or finds
    // every loop to stop.
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    for (unsigned i = 0; i < count; ++i) {
      loops.push_back(std::make_unique<Loop>(context_, i == 0));
      if (!loops.back()->ok()) {
        loops.clear();
        return fail(
            fmt::format("serve tcp {}: {}", address_, std::generic_category().message(errno)));
      }
    }
    serving_ = true;
  }
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) {
    threads.emplace_back([loop = loops[i].get()] { loop->run(); });
  }
  loops[0]->run();
  for (auto& t : threads) t.join();
  // Deferred handlers use their connection and its loop until they complete, so the loops may be
  // destroyed only after the workers are idle.
  context_.workers.waitIdle();
  std::unique_lock lock(mu_);
  loops.clear();
  serving_ = false;
  changed_.notify_all();
  return {};
}

// Must not run on a loop's thread or in a deferred handler: serving_ falls only after those have
// ended, so the wait would never return. Without a running serve() it returns at once, and a later
// serve() starts nothing.
void Server::shutdown() {
  std::unique_lock lock(mu_);
  if (stopping_) {
    changed_.wait(lock, [&] { return !serving_; });
    return;
  }
  stopping_ = true;
  for (auto& loop : context_.loops) loop->stop();
  changed_.wait(lock, [&] { return !serving_; });
}

}  // namespace platform
