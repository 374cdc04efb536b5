#pragma once

#include "app.hpp"
#include "platform/http_server.hpp"

namespace web {

// GET (or any method) /health: whether an account is connected, its name, and the UTC time.
void health(App& app, platform::Request& r, platform::Response& w);

}  // namespace web
