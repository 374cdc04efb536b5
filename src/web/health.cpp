/*
 * Replies 200 whether or not an account is connected, from a snapshot of the token state taken
 * under app.mu.
 */
#include "web/health.hpp"

#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "platform/time.hpp"
#include "web/json_reply.hpp"

namespace web {

void health(App& app, platform::Request& /*r*/, platform::Response& w) {
  bool connected = false;
  std::string account;
  {
    // One shared lock covers all these reads, so flag and name belong together; the copies let the
    // reply be built after release.
    std::shared_lock lock(app.mu);
    connected = !app.tok.AccessToken.empty() && app.tok.AccountID != 0;
    account = app.tok.AccountName;
  }
  const std::string now = platform::formatRFC3339UTC(app.clock.unixSeconds());
  using platform::json::Member;
  const platform::json::Value reply(platform::json::Members{
      Member{"ok", true},
      Member{"service", "quillmere"},
      Member{"connected", connected},
      Member{"account", std::move(account)},
      Member{"time", now},
  });
  writeJSON(w, 200, reply);
}

}  // namespace web
