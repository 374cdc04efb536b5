/*
 * Plays an OAuth-style authorization server in memory: handlers registered on the embedded server
 * issue codes and tokens and later check what clients present against sets of issued values. A
 * browser flow runs from the authorization page through the approval redirect to the token
 * endpoint, and the resulting access token then opens the identity endpoint. Tests can skip the
 * early steps by asking for a code or tokens directly, which land in the same sets. Handlers run
 * on connection threads while tests change the script from their own, so one mutex covers that
 * shared state.
 */
#include "support/fake_launchpad.hpp"

#include <utility>

#include "platform/html_entities.hpp"
#include "platform/json.hpp"
#include "platform/query.hpp"

namespace testsupport {
namespace {

const HeaderFields kJSON = {{"Content-Type", "application/json; charset=utf-8"}};
const HeaderFields kHTML = {{"Content-Type", "text/html; charset=utf-8"}};

FakeReply jsonError(int status, std::string_view error) {
  std::string body;
  platform::json::Writer w(body);
  w.beginObject();
  w.key("error");
  w.string(error);
  w.endObject();
  return reply(status, std::move(body), kJSON);
}

// The view points into r.Target, so it is valid only as long as the request. A target of "/a?b=1"
// gives "b=1"; one without a query gives an empty view.
std::string_view rawQueryOf(const RecordedRequest& r) {
  const std::size_t mark = r.Target.find('?');
  return mark == std::string::npos ? std::string_view{}
                                   : std::string_view(r.Target).substr(mark + 1);
}

// Like Launchpad: a parameter may come in the form body or in the query string.
std::string param(const RecordedRequest& r, std::string_view key) {
  std::string value = platform::queryValue(r.Body, key);
  // An empty value in the body counts as absent, so the query string can still supply the
  // parameter.
  if (value.empty()) value = platform::queryValue(rawQueryOf(r), key);
  return value;
}

}  // namespace

// The bc3 account's id and name are written out here as literals and must be kept equal to
// kLaunchpadAccountID and kLaunchpadAccountName.
std::string defaultIdentityJSON() {
  return R"({
  "expires_at": "2026-11-17T10:00:00-05:00",
  "identity": {
    "id": 40339217,
    "first_name": "Tomasz",
    "last_name": "Wierzba",
    "email_address": "tomasz@kestrelworks.example"
  },
  "accounts": [
    {
      "product": "bcx",
      "id": 2208841,
      "name": "Old Mill Studio",
      "href": "https://basecamp.com/2208841/api/v1",
      "app_href": "https://basecamp.com/2208841"
    },
    {
      "product": "bc3",
      "id": 310487265,
      "name": "Kestrel Works",
      "href": "https://3.basecampapi.com/310487265",
      "app_href": "https://3.basecamp.com/310487265"
    }
  ]
})";
}

FakeLaunchpad::FakeLaunchpad(LaunchpadClient client)
    : client_(std::move(client)), identityJSON_(defaultIdentityJSON()) {
  server_.route("GET", "/authorization/new",
                [this](const RecordedRequest& r) { return authorizationPage(r); });
  server_.route("POST", "/authorization/approve",
                [this](const RecordedRequest& r) { return approveRequest(r); });
  // The empty method matches every method without a route of its own, so token() sees non-POST
  // requests too and can answer them with 405.
  server_.route("", "/authorization/token", [this](const RecordedRequest& r) { return token(r); });
  server_.route("GET", "/authorization.json",
                [this](const RecordedRequest& r) { return identity(r); });
}

std::vector<RecordedRequest> FakeLaunchpad::requests(std::string_view path) const {
  std::vector<RecordedRequest> out;
  // The server hands back a copy of its records, so moving elements out leaves its own log intact.
  // Path carries no query, so the comparison ignores parameters.
  for (auto& r : server_.requests()) {
    if (r.Path == path) out.push_back(std::move(r));
  }
  return out;
}

// Takes mu_ itself, so a caller must not already hold it. Codes, access tokens and refresh tokens
// share one counter: on a new fake, approve() gives "fake-code-1", and exchanging it gives
// "fake-refresh-2" and "fake-access-3".
std::string FakeLaunchpad::approve() {
  const std::lock_guard lock(mu_);
  std::string code = "fake-code-" + std::to_string(++serial_);
  codes_.insert(code);
  return code;
}

IssuedTokens FakeLaunchpad::issueTokens() {
  const std::lock_guard lock(mu_);
  IssuedTokens issued;
  issued.AccessToken = "fake-access-" + std::to_string(++serial_);
  issued.RefreshToken = "fake-refresh-" + std::to_string(++serial_);
  accessTokens_.insert(issued.AccessToken);
  refreshTokens_.insert(issued.RefreshToken);
  return issued;
}

void FakeLaunchpad::overrideToken(std::optional<FakeReply> reply) {
  const std::lock_guard lock(mu_);
  tokenOverride_ = std::move(reply);
}

void FakeLaunchpad::overrideIdentity(std::optional<FakeReply> reply) {
  const std::lock_guard lock(mu_);
  identityOverride_ = std::move(reply);
}

void FakeLaunchpad::setIdentity(std::string json) {
  const std::lock_guard lock(mu_);
  identityJSON_ = std::move(json);
}

// Changes only the number reported in later replies; issued access tokens stay accepted however
// much time passes.
void FakeLaunchpad::setExpiresIn(std::optional<std::int64_t> seconds) {
  const std::lock_guard lock(mu_);
  expiresIn_ = seconds;
}

void FakeLaunchpad::setRefreshTokenAnswer(RefreshTokenAnswer answer) {
  const std::lock_guard lock(mu_);
  refreshAnswer_ = answer;
}

FakeReply FakeLaunchpad::authorizationPage(const RecordedRequest& r) {
  const std::string type = param(r, "type");
  // Either the legacy or the standard parameter is enough.
  if (type != "web_server" && param(r, "response_type") != "code") {
    return reply(400, "<p>Unsupported authorization type</p>", kHTML);
  }
  if (param(r, "client_id") != client_.ClientID) {
    return reply(400, "<p>Unknown client_id</p>", kHTML);
  }
  if (param(r, "redirect_uri") != client_.RedirectURI) {
    return reply(400, "<p>redirect_uri does not match the registered one</p>", kHTML);
  }
  // Escaping keeps a value with quotes or angle brackets inside its attribute, so the form posts
  // back the same state the client sent.
  const auto hidden = [&](std::string_view name) {
    return "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" +
           platform::escapeHTML(param(r, name)) + "\">";
  };
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Authorize access</title>"
      "</head><body><h1>Allow access to your Basecamp account?</h1>"
      "<form method=\"post\" action=\"/authorization/approve\">" +
      hidden("client_id") + hidden("redirect_uri") + hidden("state") +
      "<button type=\"submit\">Approve</button></form></body></html>\n";
  return reply(200, std::move(page), kHTML);
}

FakeReply FakeLaunchpad::approveRequest(const RecordedRequest& r) {
  if (param(r, "client_id") != client_.ClientID ||
      param(r, "redirect_uri") != client_.RedirectURI) {
    return reply(400, "<p>Unknown client</p>", kHTML);
  }
  // Called without mu_ held, because approve() locks it and the mutex is not recursive.
  const std::string code = approve();
  std::string location = client_.RedirectURI;
  // A redirect URI that already has a query, such as "/cb?x=1", is extended with "&" instead of a
  // second "?".
  location += location.find('?') == std::string::npos ? '?' : '&';
  location += platform::formEncode({{"code", code}, {"state", param(r, "state")}});
  return reply(302, "", {{"Location", location}});
}

std::string FakeLaunchpad::tokenReplyLocked(const std::string& refreshToken, bool includeRefresh) {
  const std::string access = "fake-access-" + std::to_string(++serial_);
  accessTokens_.insert(access);
  std::string body;
  platform::json::Writer w(body);
  w.beginObject();
  w.key("access_token");
  w.string(access);
  w.key("token_type");
  w.string("Bearer");
  if (expiresIn_) {
    w.key("expires_in");
    w.integer(*expiresIn_);
  }
  if (includeRefresh) {
    // Inserting a token that is already in the set changes nothing, so the same refresh token can
    // be handed out again.
    refreshTokens_.insert(refreshToken);
    w.key("refresh_token");
    w.string(refreshToken);
  }
  w.endObject();
  return body;
}

FakeReply FakeLaunchpad::token(const RecordedRequest& r) {
  const std::lock_guard lock(mu_);
  // Comes before every check, so an override also answers wrong methods and unknown clients, and
  // no code is used up.
  if (tokenOverride_) return *tokenOverride_;
  if (r.Method != "POST") return jsonError(405, "method_not_allowed");
  std::string type = param(r, "type");
  const std::string grant = param(r, "grant_type");
  // A recognized grant_type wins over type; with any other grant_type, the legacy type decides.
  if (grant == "authorization_code") type = "web_server";
  if (grant == "refresh_token") type = "refresh";
  if (type != "web_server" && type != "refresh") return jsonError(400, "unsupported_grant_type");
  if (param(r, "client_id") != client_.ClientID ||
      param(r, "client_secret") != client_.ClientSecret) {
    return jsonError(401, "invalid_client");
  }
  if (type == "web_server") {
    if (param(r, "redirect_uri") != client_.RedirectURI) {
      return jsonError(400, "redirect_uri_mismatch");
    }
    // Looks up and consumes the code in one step: erase returns 1 the first time and 0 on a
    // repeat. It runs after the client and redirect checks, so a request failing those leaves the
    // code usable.
    if (codes_.erase(param(r, "code")) == 0) return jsonError(400, "invalid_grant");
    const std::string refresh = "fake-refresh-" + std::to_string(++serial_);
    return reply(200, tokenReplyLocked(refresh, true), kJSON);
  }
  const std::string presented = param(r, "refresh_token");
  // The presented token is only looked up, not removed, so it keeps working after a refresh, even
  // when a new one is issued.
  if (!refreshTokens_.contains(presented)) return jsonError(400, "authorization_expired");
  switch (refreshAnswer_) {
    case RefreshTokenAnswer::kNew:
      return reply(200, tokenReplyLocked("fake-refresh-" + std::to_string(++serial_), true), kJSON);
    case RefreshTokenAnswer::kSame:
      return reply(200, tokenReplyLocked(presented, true), kJSON);
    case RefreshTokenAnswer::kOmitted:
      break;
  }
  return reply(200, tokenReplyLocked({}, false), kJSON);
}

bool FakeLaunchpad::issued(std::string_view accessToken) const {
  const std::lock_guard lock(mu_);
  return accessTokens_.contains(std::string(accessToken));
}

FakeReply FakeLaunchpad::identity(const RecordedRequest& r) {
  const std::lock_guard lock(mu_);
  if (identityOverride_) return *identityOverride_;
  const std::string authorization = r.header("Authorization").value_or("");
  constexpr std::string_view kBearer = "Bearer ";
  // The prefix test comes first because substr throws when the header is shorter than the prefix.
  // A missing header has become an empty string and ends in the same 401. The scheme is matched
  // case-sensitively.
  if (!authorization.starts_with(kBearer) ||
      !accessTokens_.contains(authorization.substr(kBearer.size()))) {
    return jsonError(401, "invalid_token");
  }
  return reply(200, identityJSON_, kJSON);
}

}  // namespace testsupport
