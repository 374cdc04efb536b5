/*
 * Connects a Basecamp account through the OAuth web server flow. The start handler stores a random
 * state in the App and redirects the browser to the authorization server; the callback handler
 * accepts only a request that brings this state back, then defers the network work. That deferred
 * step trades the code for a token, asks which accounts the token reaches, picks one, stores the
 * record and writes the confirmation page. The state is shared between requests, so it is read and
 * written under app.mu.
 */
#include "auth/oauth.hpp"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "auth/refresh.hpp"
#include "auth/token_store.hpp"
#include "platform/ascii.hpp"
#include "platform/html_entities.hpp"
#include "platform/http_client.hpp"
#include "platform/http_router.hpp"
#include "platform/http_status.hpp"
#include "platform/query.hpp"
#include "platform/unicode.hpp"

namespace auth {
namespace {

// chooseAccount recognises accounts by this host label in their Href. If the API origin moves to
// another host, the build stops here instead of the match quietly failing.
static_assert(kBasecampAPIOrigin.find(".basecampapi.") != std::string_view::npos,
              "kAPIHostLabel must follow the API host");

// 24 bytes: 192 bits, far beyond guessing while one authorization is pending.
constexpr std::size_t kStateBytes = 24;

// The deferred part of the callback: everything that talks to the authorization server. Gives
// the error reply's message, or nothing once the record is stored and the page written.
std::optional<std::string> completeAuthorization(App& app, const platform::Context& ctx,
                                                 const std::string& code, platform::Response& w) {
  const auto exchanged = postTokenForm(app, ctx,
                                       {{"type", "web_server"},
                                        {"client_id", app.cfg.BasecampClientID},
                                        {"client_secret", app.cfg.BasecampSecret},
                                        {"redirect_uri", app.cfg.BasecampRedirect},
                                        {"code", code}});
  if (!exchanged) return exchanged.error().message;
  const platform::HttpResponse& tokenReply = *exchanged;
  // A failed body read is not reported on its own: what arrived is passed on.
  if (!platform::isSuccess(tokenReply.status)) return tokenReply.body;
  // Checked before decoding, so a successful reply whose body was cut short is never read as a
  // token.
  if (tokenReply.bodyError) return tokenReply.bodyError->message;
  TokenReply token;
  if (auto st = platform::json::decodeFirst(tokenReply.body, token); !st) {
    return st.error().message;
  }
  // A success without a token would store a connection that cannot work; it is a refusal.
  if (token.AccessToken.empty()) return tokenReply.body;

  // The new token is not in app.tok yet, so the header is built from the reply itself. A failure
  // from here to setToken leaves the stored record as it was.
  platform::HttpRequest identityRequest;
  identityRequest.url = app.origins.authorization + "/authorization.json";
  identityRequest.headers = {{"Authorization", "Bearer " + token.AccessToken},
                             {"User-Agent", app.cfg.UserAgent}};
  const auto identitySent = app.http.send(identityRequest, ctx);
  if (!identitySent) return identitySent.error().message;
  const platform::HttpResponse& identityReply = *identitySent;
  if (identityReply.bodyError) return identityReply.bodyError->message;
  // The status is not examined: whatever arrives is read as the identity.
  Identity identity;
  if (auto st = platform::json::decodeFirst(identityReply.body, identity); !st) {
    return st.error().message;
  }
  // Points into identity.Accounts, so identity must stay alive and unchanged until the page is
  // written.
  const Account* account = chooseAccount(identity.Accounts);
  if (account == nullptr) return "No Basecamp account found";

  // A lifetime of zero or less is stored as 0, meaning no known expiry, rather than as a moment
  // already past. A failed save does not fail the authorization: the reply is still 200 and the
  // page carries a warning.
  const auto saved =
      setToken(app, TokenState{
                        .AccessToken = token.AccessToken,
                        .RefreshToken = token.RefreshToken,
                        .ExpiresAt = token.ExpiresIn > 0 ? app.clock.unixAfter(token.ExpiresIn) : 0,
                        .AccountID = account->ID,
                        .AccountName = account->Name,
                    });
  w.status = 200;
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.body = confirmationPage(account->Name, account->ID, saved ? TokenSaved::yes : TokenSaved::no);
  return std::nullopt;
}

}  // namespace

// The first account in list order that matches by product or by host wins. The result points into
// the argument, so the caller must keep the vector.
const Account* chooseAccount(const std::vector<Account>& accounts) {
  const Account* chosen = nullptr;
  for (const Account& account : accounts) {
    if (platform::toLower(account.Product).find("bc3") != std::string::npos ||
        platform::toLower(account.Href).find(kAPIHostLabel) != std::string::npos) {
      chosen = &account;
      break;
    }
  }
  // An ID of 0 means no account, so a match without an ID is dropped for the first entry. With IDs
  // 7 (no match) and 0 (match), the result is 7; if the first entry has ID 0 as well, there is
  // none.
  if ((chosen == nullptr || chosen->ID == 0) && !accounts.empty()) chosen = &accounts.front();
  if (chosen == nullptr || chosen->ID == 0) return nullptr;
  return chosen;
}

// Gives two hex digits per byte, so 24 bytes make 48 characters. With n of 0 the loop is skipped
// and the text is empty.
platform::Result<std::string> randomHex(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what is already filled.
  while (filled < n) {
    const ssize_t got = ::getrandom(bytes.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return platform::fail("random source: " + std::generic_category().message(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string out;
  out.reserve(2 * n);
  // The cast keeps bytes from 0x80 up from turning negative where char is signed.
  for (const char c : bytes) platform::ascii::appendHex(out, static_cast<unsigned char>(c), 2);
  return out;
}

std::string confirmationPage(std::string_view accountName, std::int64_t accountID,
                             TokenSaved saved) {
  // The reason is in the log; the page only warns that a restart will forget the account.
  const std::string_view notSaved =
      saved == TokenSaved::yes
          ? ""
          : "<p>The token could not be saved, so this connection lasts only until the service "
            "restarts; its log says why.</p>";
  // The name comes from the identity reply and is escaped; notSaved is fixed markup and must go in
  // unescaped.
  return fmt::format(
      "<h1>Basecamp connected</h1><p>Account: {} ({})</p>{}<p>You can close this tab.</p>",
      platform::escapeHTML(accountName), accountID, notSaved);
}

void oauthStart(App& app, platform::Request& r, platform::Response& w) {
  if (app.cfg.BasecampClientID.empty() || app.cfg.BasecampSecret.empty()) {
    platform::writePlainError(w, 500, "BASECAMP_CLIENT_ID and BASECAMP_CLIENT_SECRET are required");
    return;
  }
  auto state = randomHex(kStateBytes);
  if (!state) {
    platform::writePlainError(w, 500, state.error().message);
    return;
  }
  {
    // There is one slot: a second start replaces the state, and the callback of the first then
    // fails as a mismatch. The state is copied here because the redirect below still needs it.
    const std::unique_lock lock(app.mu);
    app.oauthState = *state;
  }
  std::string location = app.origins.authorization + "/authorization/new?" +
                         platform::formEncode({{"type", "web_server"},
                                               {"client_id", app.cfg.BasecampClientID},
                                               {"redirect_uri", app.cfg.BasecampRedirect},
                                               {"state", std::move(*state)}});
  platform::writeRedirect(r, w, 302, std::move(location));
}

void oauthCallback(App& app, platform::Request& r, platform::Response& w) {
  std::string pending;
  {
    const std::shared_lock lock(app.mu);
    pending = app.oauthState;
  }
  // Before any start pending is empty, and a callback with "state=" would equal it; the emptiness
  // test turns that away.
  if (pending.empty() || platform::queryValue(r.rawQuery(), "state") != pending) {
    platform::writePlainError(w, 400, "OAuth state mismatch");
    return;
  }
  std::string code = platform::queryValue(r.rawQuery(), "code");
  if (code.empty()) {
    platform::writePlainError(w, 400, "Missing OAuth code");
    return;
  }
  // Runs after this handler has returned, so the code is moved into the closure while app, held by
  // reference, must outlive it. When completeAuthorization returns nothing, the reply is already
  // filled in and is left alone.
  w.defer([&app, code = std::move(code)](platform::Request& deferred, platform::Response& reply) {
    if (auto failure = completeAuthorization(app, deferred.context(), code, reply)) {
      platform::writePlainError(reply, 500, *failure);
    }
  });
}

}  // namespace auth
