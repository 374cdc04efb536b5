#include "platform/http_server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/http_loop.hpp"

namespace platform {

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
      started = false;  // no thread to be had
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
      limits_(std::move(limits)),
      workers_(limits_.maxDeferred, limits_.startThread),
      bodyBudget_(limits_.bodyBudget) {}

Server::~Server() { shutdown(); }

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
  port_ = ntohs(bound.sin_port);
  listener_ = std::move(fd);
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
