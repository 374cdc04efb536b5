#pragma once

// Access tokens on demand: from memory while they have more than 300 seconds left, else renewed
// at the authorization server's token endpoint with the refresh token.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace auth {

// The token endpoint's answer.
struct TokenReply {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;
};

// A token is renewed when this many seconds or fewer of its life remain.
inline constexpr std::int64_t kRefreshMargin = 300;

// A usable access token for the next API request, refreshing (and storing) it when due.
// Fails with "Basecamp is not connected; visit /oauth/start" while no account is connected,
// "Basecamp token expired and no refresh token is available", "refresh failed: <body>" when
// the token endpoint says no, or the transport's or decoder's error. Thread-safe; the refresh
// runs without any lock held.
[[nodiscard]] platform::Result<std::string> validToken(App& app, const platform::Context& ctx);

// POSTs the form-encoded pairs to the token endpoint with Content-Type set and no other header of
// ours (the client adds its default User-Agent).
[[nodiscard]] platform::Result<platform::HttpResponse> postTokenForm(
    App& app, const platform::Context& ctx, std::vector<std::pair<std::string, std::string>> form);

}  // namespace auth

template <>
struct platform::json::Fields<auth::TokenReply> {
  static constexpr std::string_view name = "TokenReply";
  static constexpr auto list = std::tuple{field("access_token", &auth::TokenReply::AccessToken),
                                          field("refresh_token", &auth::TokenReply::RefreshToken),
                                          field("expires_in", &auth::TokenReply::ExpiresIn)};
};
