#include "platform/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace platform {
namespace {

// "YYYY/MM/DD HH:MM:SS " for the current second, cached per thread: local-time conversion takes
// a process-wide lock in the C library.
std::string_view prefixNow() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[32];
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &local);
    cachedSecond = now;
  }
  return cached;
}

std::atomic<int> output{STDERR_FILENO};

void writeAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(output.load(std::memory_order_relaxed), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Lines are gathered under a lock and written by whichever caller finds no write in progress,
// so under load many lines leave in one write() while each line stays whole and in order.
struct Sink {
  std::mutex mu;
  std::condition_variable drained;
  std::string pending;
  bool writing = false;
};

Sink& sink() {
  static Sink* s = new Sink();  // never destroyed: threads may still log during exit
  return *s;
}

thread_local std::string batchLines;        // storage of this thread's LogBatch, kept warm
thread_local std::string* batch = nullptr;  // the open LogBatch's lines on this thread

// Queues text (whole lines) for the sink and writes it unless another caller is writing.
void emit(std::string_view text) {
  Sink& s = sink();
  std::unique_lock lock(s.mu);
  s.pending.append(text);
  if (s.writing) return;  // the writer in progress takes these lines with its next round
  s.writing = true;
  std::string chunk;
  while (!s.pending.empty()) {
    chunk.swap(s.pending);
    lock.unlock();
    writeAll(chunk);
    chunk.clear();
    lock.lock();
  }
  s.writing = false;
  s.drained.notify_all();
}

}  // namespace

void logLine(std::string_view message) {
  if (batch != nullptr) {
    batch->append(prefixNow()).append(message).push_back('\n');
    return;
  }
  std::string line;
  line.reserve(32 + message.size());
  line.append(prefixNow()).append(message).push_back('\n');
  emit(line);
}

LogBatch::LogBatch() { batch = &batchLines; }

LogBatch::~LogBatch() {
  if (!batch->empty()) emit(*batch);
  batch->clear();
  batch = nullptr;
}

void setLogOutput(int fd) { output.store(fd, std::memory_order_relaxed); }

void logFatal(std::string_view message) {
  logLine(message);
  Sink& s = sink();
  {
    std::unique_lock lock(s.mu);
    s.drained.wait(lock, [&] { return !s.writing && s.pending.empty(); });
  }
  std::_Exit(1);
}

}  // namespace platform
