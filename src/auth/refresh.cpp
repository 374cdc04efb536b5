/*
 * Serves the stored access token while it has enough life left and otherwise trades the refresh
 * token for a new one. validToken works on a snapshot of App::tok, sends the request through
 * postTokenForm and merges the decoded reply into a copy, which setToken then puts in memory and
 * on disk. A failure before that last step returns early and leaves the record as it was.
 */
#include "auth/refresh.hpp"

#include <limits>
#include <mutex>
#include <shared_mutex>

#include "auth/token_store.hpp"
#include "platform/http_status.hpp"
#include "platform/query.hpp"

namespace auth {

platform::Result<platform::HttpResponse> postTokenForm(
    App& app, const platform::Context& ctx, std::vector<std::pair<std::string, std::string>> form) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = app.origins.authorization + "/authorization/token";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = platform::formEncode(std::move(form));
  return app.http.send(request, ctx);
}

platform::Result<std::string> validToken(App& app, const platform::Context& ctx) {
  TokenState current;
  {
    // Held for the copy alone: the request below can be slow, and setToken locks the same mutex
    // exclusively, so keeping this lock would deadlock there.
    const std::shared_lock lock(app.mu);
    current = app.tok;
  }
  if (current.AccessToken.empty()) {
    return platform::fail("Basecamp is not connected; visit /oauth/start");
  }
  // Zero stands for no known expiry, so the token is served without asking the clock.
  if (current.ExpiresAt == 0) return current.AccessToken;
  // Written as now + margin < expiry so that an expiry near the int64 limits cannot overflow.
  const std::int64_t now = app.clock.unixSeconds();
  // With an expiry of 1000 the token is still served at 699 and renewed from 700 on. An expiry too
  // near the int64 minimum fails the first test and counts as due.
  if (current.ExpiresAt > std::numeric_limits<std::int64_t>::min() + kRefreshMargin &&
      now < current.ExpiresAt - kRefreshMargin) {
    return current.AccessToken;
  }
  if (current.RefreshToken.empty()) {
    return platform::fail("Basecamp token expired and no refresh token is available");
  }

  auto reply = postTokenForm(app, ctx,
                             {{"type", "refresh"},
                              {"client_id", app.cfg.BasecampClientID},
                              {"client_secret", app.cfg.BasecampSecret},
                              {"refresh_token", current.RefreshToken}});
  if (!reply) return std::unexpected(reply.error());
  const platform::HttpResponse& answer = *reply;
  if (!platform::isSuccess(answer.status)) return platform::fail("refresh failed: " + answer.body);
  if (answer.bodyError) return std::unexpected(*answer.bodyError);
  TokenReply token;
  if (auto st = platform::json::decodeFirst(answer.body, token); !st) {
    return std::unexpected(st.error());
  }
  // A success without a token would disconnect the account; treat it as the failure it is.
  if (token.AccessToken.empty()) return platform::fail("refresh failed: " + answer.body);

  // Starting from the snapshot carries the account fields over, and a reply that omits the refresh
  // token keeps the current one.
  TokenState next = current;
  next.AccessToken = token.AccessToken;
  if (!token.RefreshToken.empty()) next.RefreshToken = token.RefreshToken;
  if (token.ExpiresIn > 0) next.ExpiresAt = app.clock.unixAfter(token.ExpiresIn);
  // A failed save is logged there; the new token serves until restart either way.
  (void)setToken(app, next);
  return next.AccessToken;
}

}  // namespace auth
