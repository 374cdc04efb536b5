#pragma once

// What the server's event loops share. Internal to the server.

#include <memory>
#include <vector>

#include "platform/body_budget.hpp"
#include "platform/http_limits.hpp"
#include "platform/http_message.hpp"
#include "platform/unique_fd.hpp"
#include "platform/workers.hpp"

namespace platform {

class Loop;

// Set up by the Server before its first loop runs; while any loop runs only the workers (which
// lock for themselves) change, so the loops read the rest without a lock.
struct ServerContext {
  ServerContext(Handler h, ServerLimits l);
  ~ServerContext();
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;
  ServerContext(ServerContext&&) = delete;
  ServerContext& operator=(ServerContext&&) = delete;

  Handler handler;
  ServerLimits limits;
  Workers workers;
  BodyBudget bodyBudget;
  UniqueFd listener;
  // Every loop, each on a thread of its own but the first; new connections go round them.
  // Filled before the first runs and emptied after the last has returned.
  std::vector<std::unique_ptr<Loop>> loops;
};

}  // namespace platform
