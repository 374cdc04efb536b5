/*
 * Picks a handler by the exact decoded path and builds the replies for requests that match none.
 * On a miss the path is cleaned lexically: if that changes it, the client is redirected to the
 * cleaned form, otherwise it gets a 404. A cleaned path cleans to itself, so such a redirect is
 * not followed by another.
 */
#include "platform/http_router.hpp"

#include <utility>
#include <vector>

#include "platform/html_entities.hpp"
#include "platform/http_status.hpp"
#include "platform/query.hpp"

namespace platform {

void writePlainError(Response& w, int status, std::string_view message) {
  w.status = status;
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.body.assign(message);
  w.body.push_back('\n');
}

void writeRedirect(const Request& r, Response& w, int status, std::string location) {
  w.status = status;
  if (r.method() == "GET" || r.method() == "HEAD") {
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.body = "<a href=\"" + escapeHTML(location) + "\">";
    w.body.append(statusText(status)).append("</a>.\n\n");
  }
  // Moved last, because the page above still reads location.
  w.setHeader("Location", std::move(location));
}

// For "/a/./b//../c/" the segments become a, then a b, then ".." drops b and c is added, giving
// "/a/c/". A ".." with nothing before it is ignored, so the result never climbs above "/".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Lexical processing: drop empty and "." segments, let ".." remove the segment before it.
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i < p.size()) {
    const std::size_t slash = p.find('/', i);
    const std::string_view seg =
        p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out;
  out.reserve(p.size() + 1);
  for (const auto seg : segments) out.append("/").append(seg);
  if (out.empty()) return "/";
  // Not reached when no segment is left, so "/a/../" gives "/" and not "//".
  if (p.back() == '/') out.push_back('/');
  return out;
}

void Router::handle(std::string path, Handler handler) {
  routes_[std::move(path)] = std::move(handler);
}

void Router::operator()(Request& r, Response& w) const {
  const std::string& path = r.path();
  if (const auto it = routes_.find(path); it != routes_.end()) {
    it->second(r, w);
    return;
  }
  const std::string clean = cleanPath(path);
  if (clean != path) {
    // Always a path, so that the redirect can never lead to another host.
    std::string location = pathEscape(clean);
    // The path was decoded and had to be escaped again, but the query is kept as received and goes
    // back unchanged.
    if (!r.rawQuery().empty()) location.append("?").append(r.rawQuery());
    writeRedirect(r, w, 301, std::move(location));
    return;
  }
  writePlainError(w, 404, "404 page not found");
}

}  // namespace platform
