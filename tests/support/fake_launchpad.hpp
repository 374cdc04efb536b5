#pragma once

// A stand-in for the Launchpad authorization server on a FakeServer: the authorization page with
// an "Approve" button, the token endpoint (code exchange and refresh, legacy and standard
// parameters, in the form body or the query string) and the identity endpoint. Failures are
// scripted by replacing an endpoint's answer; every request is recorded.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_server.hpp"

namespace testsupport {

// The one client registration the fake knows.
struct LaunchpadClient {
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURI;
};

// What a refresh reply says about the refresh token.
enum class RefreshTokenAnswer { kNew, kSame, kOmitted };

// Tokens as the token endpoint issued them.
struct IssuedTokens {
  std::string AccessToken;
  std::string RefreshToken;
};

// The identity reply the fake gives by default: a Basecamp 2 account first, then the Basecamp
// account ("Kestrel Works", 310487265), as Launchpad lists them.
inline constexpr std::int64_t kLaunchpadAccountID = 310487265;
inline constexpr std::string_view kLaunchpadAccountName = "Kestrel Works";
[[nodiscard]] std::string defaultIdentityJSON();

// Access tokens last this long (14 days), as Launchpad's do.
inline constexpr std::int64_t kLaunchpadExpiresIn = 1209600;

// Endpoints:
//   GET  /authorization/new   (type=web_server or response_type=code, client_id, redirect_uri,
//                              state) the page with the "Approve" button; 400 for an unknown
//                              client or redirect URI
//   POST /authorization/approve  what the button sends: 302 to redirect_uri?code=...&state=...
//   POST /authorization/token (type=web_server|refresh or grant_type=authorization_code|
//                              refresh_token) the token reply, or 400/401 with a JSON error
//   GET  /authorization.json  (Authorization: Bearer <issued access token>) the identity; 401 for
//                              any other token
// Codes are single-use. Thread-safe.
class FakeLaunchpad {
 public:
  explicit FakeLaunchpad(LaunchpadClient client);

  // "http://127.0.0.1:PORT", no trailing slash.
  [[nodiscard]] std::string url() const { return server_.url(); }
  [[nodiscard]] FakeServer& server() { return server_; }
  [[nodiscard]] const LaunchpadClient& client() const { return client_; }

  // Every request received so far, in order; or only those for one path.
  [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_.requests(); }
  [[nodiscard]] std::vector<RecordedRequest> requests(std::string_view path) const;

  // A code as if the person had pressed "Approve" (for callbacks a test makes by hand).
  [[nodiscard]] std::string approve();
  // Tokens as a completed code exchange issues them (for a service that starts connected).
  [[nodiscard]] IssuedTokens issueTokens();
  // True for an access token this fake has issued.
  [[nodiscard]] bool issued(std::string_view accessToken) const;

  // Scripting. An override answers every request of that endpoint instead of the fake's own
  // logic (the request is still recorded) until it is reset with nullopt.
  void overrideToken(std::optional<FakeReply> reply);
  void overrideIdentity(std::optional<FakeReply> reply);
  // The identity body for valid tokens (default: defaultIdentityJSON()).
  void setIdentity(std::string json);
  // expires_in of token replies; nullopt leaves the member out.
  void setExpiresIn(std::optional<std::int64_t> seconds);
  void setRefreshTokenAnswer(RefreshTokenAnswer answer);

 private:
  FakeReply authorizationPage(const RecordedRequest& r);
  FakeReply approveRequest(const RecordedRequest& r);
  FakeReply token(const RecordedRequest& r);
  FakeReply identity(const RecordedRequest& r);
  // Issues a new access token (and, when wanted, refresh token); mu_ held.
  std::string tokenReplyLocked(const std::string& refreshToken, bool includeRefresh);

  const LaunchpadClient client_;
  // Guards everything below.
  mutable std::mutex mu_;
  std::set<std::string> codes_;  // approved, not yet exchanged
  std::set<std::string> accessTokens_;
  std::set<std::string> refreshTokens_;
  std::uint64_t serial_ = 0;
  std::optional<FakeReply> tokenOverride_;
  std::optional<FakeReply> identityOverride_;
  std::string identityJSON_;
  std::optional<std::int64_t> expiresIn_ = kLaunchpadExpiresIn;
  RefreshTokenAnswer refreshAnswer_ = RefreshTokenAnswer::kNew;

  // Last: stopped first, so no handler runs against a half-destroyed fake.
  FakeServer server_;
};

}  // namespace testsupport
