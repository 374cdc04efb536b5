#include "upstream/client.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "auth/refresh.hpp"
#include "platform/escape.hpp"
#include "platform/http_status.hpp"
#include "platform/url.hpp"
#include "upstream/link.hpp"

namespace upstream {
namespace {

// The token may only travel to the API origin. A URL that does not parse is let through: the
// HTTP client refuses it with its own error, and sends nothing either.
platform::Status checkOrigin(const App& app, const std::string& url) {
  const auto target = platform::originOf(url);
  if (!target) return {};
  const auto& api = app.apiOrigin.get();
  if (api && *api == *target) return {};
  return platform::fail(fmt::format("refusing to send the Basecamp token to {}: not the API origin",
                                    platform::goQuote(url)));
}

}  // namespace

std::int64_t accountID(const App& app) {
  const std::shared_lock lock(app.mu);
  return app.tok.AccountID;
}

std::string apiURL(const App& app, std::string_view path) {
  return fmt::format("{}/{}{}", app.origins.api, accountID(app), path);
}

platform::Result<platform::HttpResponse> fetch(App& app, const platform::Context& ctx,
                                               const std::string& url, Fetch kind) {
  if (auto allowed = checkOrigin(app, url); !allowed) return std::unexpected(allowed.error());
  auto token = auth::validToken(app, ctx);
  if (!token) return std::unexpected(token.error());

  platform::HttpRequest request;
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + *token},
                     {"User-Agent", app.cfg.UserAgent},
                     {"Accept", "application/json"}};
  request.successBodyLimit = kPageBodyLimit;
  request.errorBodyLimit = kind == Fetch::kPage ? kPageBodyLimit : kRecordErrorBodyLimit;
  auto response = app.http.send(request, ctx);
  if (!response) return std::unexpected(response.error());

  const bool success = platform::isSuccess(response->status);
  // A page is read whole before its status counts; an error body of a record is read as far as
  // it arrives.
  if (const auto& broken = response->bodyError; broken && (success || kind == Fetch::kPage)) {
    return std::unexpected(*broken);
  }
  if (!success) {
    return platform::fail(fmt::format("Basecamp {}: {}", response->statusText, response->body));
  }
  return response;
}

platform::Status walkPages(App& app, const platform::Context& ctx, std::string_view url,
                           int maxPages, const PageSink& eachPage) {
  std::string next(url);
  for (int page = 0; !next.empty() && page < maxPages; ++page) {
    auto response = fetch(app, ctx, next, Fetch::kPage);
    if (!response) return std::unexpected(response.error());
    next = parseNext(response->link);
    if (auto st = eachPage(response->body); !st) return st;
  }
  return {};
}

}  // namespace upstream
