#pragma once

// The HTTP server's limits: deadlines, body and thread caps.

#include <chrono>
#include <cstddef>

#include "platform/workers.hpp"

namespace platform {

struct ServerLimits {
  std::chrono::milliseconds readHeader{std::chrono::seconds(10)};
  std::chrono::milliseconds read{std::chrono::seconds(60)};
  std::chrono::milliseconds write{std::chrono::seconds(120)};
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
  // The most body bytes read per request; the rest is never read. 2 MiB unless the service
  // sets the largest its handlers accept.
  std::size_t maxBody = std::size_t{2} * 1024 * 1024;
  // Request-body bytes held at once over every connection. A body is read only when its whole
  // size (up to maxBody; maxBody when chunked) fits; otherwise the request gets 503 with
  // Retry-After before its body is read. 32 MiB: sixteen bodies at the 2 MiB cap at once, where
  // an assistant's requests take a few KiB, and far below 1,000 connections times the cap.
  std::size_t bodyBudget = std::size_t{32} * 1024 * 1024;
  // Event-loop threads; 0: one per core.
  unsigned loops = 0;
  // Deferred handlers running at once, each on a thread of its own; past this a request that
  // defers gets 503 with Retry-After. It bounds the threads' memory, not the throughput: they
  // mostly wait on other services.
  std::size_t maxDeferred = 1024;
  // Starts a detached thread running the job; false when there is none to be had. Empty:
  // std::thread. Tests replace it to see how the server copes without threads.
  ThreadStarter startThread;
};

}  // namespace platform
