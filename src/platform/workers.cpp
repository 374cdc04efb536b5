/*
 * Caps concurrent jobs with a counter under mu_: start takes a slot before launching, and the
 * job's thread gives it back.
 */
#include "platform/workers.hpp"

#include <system_error>
#include <thread>
#include <utility>

namespace platform {

Workers::Workers(std::size_t cap, ThreadStarter startThread)
    : cap_(cap), startThread_(std::move(startThread)) {}

bool Workers::start(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (running_ >= cap_) return false;
    ++running_;
  }
  auto body = [this, job = std::move(job)] {
    job();
    // Notifying under the lock keeps waitIdle from returning while idle_ is still being used here.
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
  // The body never ran, so the slot taken above is given back here.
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

}  // namespace platform
