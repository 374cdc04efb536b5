#pragma once

// The deferred handlers still running: at most a cap of them, each on a thread of its own.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace platform {

// Starts a detached thread running the job; false when there is none to be had.
using ThreadStarter = std::function<bool(std::function<void()>)>;

class Workers {
 public:
  // An empty startThread uses std::thread.
  Workers(std::size_t cap, ThreadStarter startThread);
  // Thread-safe. Runs job on a thread of its own; false, and job dropped unrun, when cap jobs
  // are running already or no thread can be had.
  [[nodiscard]] bool start(std::function<void()> job);
  // Thread-safe. Waits until every started job has returned.
  void waitIdle();

 private:
  std::size_t cap_;
  ThreadStarter startThread_;
  // Guards running_.
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace platform
