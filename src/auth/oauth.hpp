#pragma once

// Connecting a Basecamp account in the browser: /oauth/start sends the browser to the
// authorization server; /oauth/callback exchanges the returned code for tokens, picks the Basecamp
// account among the person's accounts and stores the token record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "platform/error.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"

namespace auth {

// One account of the identity endpoint's reply.
struct Account {
  std::int64_t ID = 0;
  std::string Name;
  std::string Product;
  std::string Href;
};

// The identity endpoint's reply; only the accounts are read.
struct Identity {
  std::vector<Account> Accounts;
};

// The second-level label of the API host (kBasecampAPIOrigin): an account whose href contains it
// lives on that API. A constant, so that tests with a loopback API origin choose as production
// does.
inline constexpr std::string_view kAPIHostLabel = "basecampapi";

// The account to connect: the first whose lower-cased product contains "bc3", or else whose
// lower-cased href contains kAPIHostLabel; the first of the list when none matches or the match
// has ID 0. nullptr when the list is empty or that account has ID 0. Points into `accounts`.
[[nodiscard]] const Account* chooseAccount(const std::vector<Account>& accounts);

// n bytes from the kernel's random source (getrandom) as 2n lower-case hexadecimal digits, each
// byte's high four bits first. Fails only when the random source does.
[[nodiscard]] platform::Result<std::string> randomHex(std::size_t n);

// Whether the token file holds the record just stored.
enum class TokenSaved { yes, no };

// The page shown once an account is connected; the name is HTML-escaped. When the token could not
// be saved, one more paragraph says that the connection lasts until the service restarts.
[[nodiscard]] std::string confirmationPage(std::string_view accountName, std::int64_t accountID,
                                           TokenSaved saved = TokenSaved::yes);

// Handler of /oauth/start, any method: records a fresh state and answers 302 to the
// authorization endpoint, or 500 when the client ID or secret is not configured.
void oauthStart(App& app, platform::Request& r, platform::Response& w);

// Handler of /oauth/callback, any method: checks the state and code at once, then (deferred,
// bound to the request's cancellation) exchanges the code, asks for the identity, stores the
// token record and answers the confirmation page. Every failure is a plain-text reply and leaves
// the record, the token file and the pending state as they were.
void oauthCallback(App& app, platform::Request& r, platform::Response& w);

}  // namespace auth

template <>
struct platform::json::Fields<auth::Account> {
  static constexpr std::string_view name = "Account";
  static constexpr auto list =
      std::tuple{field("id", &auth::Account::ID), field("name", &auth::Account::Name),
                 field("product", &auth::Account::Product), field("href", &auth::Account::Href)};
};

template <>
struct platform::json::Fields<auth::Identity> {
  static constexpr std::string_view name = "Identity";
  static constexpr auto list = std::tuple{field("accounts", &auth::Identity::Accounts)};
};
