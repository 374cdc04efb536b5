#pragma once

// Timing of work done against the fake Basecamp: the calling thread's CPU time and the wall
// time, reported beside the fake's own time for the same work.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <time.h>

#include "support/process_status.hpp"

namespace benchsupport {

inline std::int64_t threadCPUNanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

using testsupport::statusFigure;

// CPU time of the HTTP client's transfer thread ("http-transfers"), which receives every answer
// for the calling threads; 0 while it does not run.
inline std::int64_t transferThreadCPUNanos() {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "http-transfers") continue;
    std::ifstream schedstat(task.path() / "schedstat");
    std::int64_t onCPU = 0;
    if (schedstat >> onCPU) return onCPU;  // nanoseconds on a CPU
  }
  return 0;
}

// The work done for the calling thread: its own CPU time and the transfer thread's. Meaningful
// while the caller is the only one sending requests.
inline std::int64_t serviceCPUNanos() { return threadCPUNanos() + transferThreadCPUNanos(); }

// Sets <cpuCounter> (ms), wall_ms and fake_ms per run, cpu_per_fake (the CPU the work adds, as a
// share of the fake's time) and wall_over_fake (the wall time beyond the fake's, as a share of
// it). Returns the number of runs, for further per-run counters.
inline double reportAgainstFake(benchmark::State& state, const std::string& cpuCounter,
                                std::int64_t cpuNanos, std::int64_t wallNanos,
                                std::int64_t fakeNanos) {
  const auto runs = static_cast<double>(state.iterations());
  const double cpuMs = static_cast<double>(cpuNanos) / 1e6 / runs;
  const double wallMs = static_cast<double>(wallNanos) / 1e6 / runs;
  const double fakeMs = static_cast<double>(fakeNanos) / 1e6 / runs;
  state.counters[cpuCounter] = cpuMs;
  state.counters["wall_ms"] = wallMs;
  state.counters["fake_ms"] = fakeMs;
  state.counters["cpu_per_fake"] = cpuMs / fakeMs;
  state.counters["wall_over_fake"] = (wallMs - fakeMs) / fakeMs;
  return runs;
}

}  // namespace benchsupport
