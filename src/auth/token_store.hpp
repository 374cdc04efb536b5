#pragma once

// The token record in memory (App::tok, under App::mu) and in the token file.

#include <string>

#include "app.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace auth {

// The token file's text: a seven-line JSON object with the five fields in order, two-space
// indent, no newline after the closing brace.
[[nodiscard]] std::string encodeTokenFile(const TokenState& t);

// Fills app.tok from the token file. Members the file lacks keep their values; a file that is
// missing, unreadable, not JSON, or holds a member of the wrong type changes nothing.
[[nodiscard]] platform::Status loadToken(App& app);

// Replaces the record, then saves it. A failed save logs "could not save the token to <path>:
// <reason>" and is returned; the record stays in force in memory either way.
platform::Status setToken(App& app, const TokenState& t);

// Start-up's load: loadToken, with a file that exists but cannot be read or decoded logged as
// "could not read the token file <path>: <reason>". A missing file is silent.
void loadStoredToken(App& app);

// Writes the current record to the token file atomically and durably: a fresh 0600 temporary
// file beside it (whatever stood at that name is replaced, never written through; directories
// created 0700), flushed to disk, renamed over the old file. Saves never interleave.
[[nodiscard]] platform::Status saveToken(App& app);

}  // namespace auth

template <>
struct platform::json::Fields<TokenState> {
  static constexpr std::string_view name = "TokenState";
  static constexpr auto list = std::tuple{field("access_token", &TokenState::AccessToken),
                                          field("refresh_token", &TokenState::RefreshToken),
                                          field("expires_at", &TokenState::ExpiresAt),
                                          field("account_id", &TokenState::AccountID),
                                          field("account_name", &TokenState::AccountName)};
};
