#pragma once

// Routing by exact path, and the plain error pages.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/http_message.hpp"

namespace platform {

// Plain-text error reply: the status, text/plain with nosniff, the message and a newline.
void writePlainError(Response& w, int status, std::string_view message);

// Redirect reply: the status and Location; for GET and HEAD also an HTML page linking to the
// location (escaped), named by the status's reason phrase, as Go's http.Redirect writes it.
void writeRedirect(const Request& r, Response& w, int status, std::string location);

// Exact-path routes for every method; other paths get 404, unclean paths a 301 to their
// cleaned form.
class Router {
 public:
  void handle(std::string path, Handler handler);
  void operator()(Request& r, Response& w) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

// Lexically cleaned URL path: one leading "/", no empty, "." or ".." segments, a trailing "/"
// kept when the input had one.
[[nodiscard]] std::string cleanPath(std::string_view p);

}  // namespace platform
