#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/url.hpp"

// The configuration, fixed after start-up. Every field is text; nothing is validated here.
struct Config {
  std::string Port;
  std::string PublicURL;
  std::string MCPKey;
  std::string BasecampClientID;
  std::string BasecampSecret;
  std::string BasecampRedirect;
  std::string UserAgent;
  std::string TokenFile;
};

// Sent with requests to Basecamp unless BASECAMP_USER_AGENT says otherwise: a product label and a
// contact address, as the API asks of every client.
inline constexpr std::string_view kDefaultUserAgent = "Quillmere (quillmere-admin@example.com)";

// Defaults of the variables whose default is not derived from another.
inline constexpr std::string_view kDefaultPort = "3100";
inline constexpr std::string_view kDefaultPublicURL = "http://127.0.0.1:3100";
inline constexpr std::string_view kDefaultTokenFile = "./data/basecamp-token.json";

// The release, as in debian/changelog (the one place it is written).
[[nodiscard]] std::string_view version();

// The usage --help prints: the command line and every environment variable with its default.
[[nodiscard]] std::string usage();

// What the command line asks of the process. Without arguments the service runs; --version or
// --help alone prints to standard output and exits 0; anything else prints the usage to
// standard error and exits 2.
struct CommandLine {
  bool serve = true;
  int exitStatus = 0;
  std::string out;
  std::string err;
};
[[nodiscard]] CommandLine readCommandLine(const std::vector<std::string_view>& args);

// Reads the configuration through getenv-like `lookup` (nullopt for an unset variable). An
// empty value counts as unset; PUBLIC_URL loses its trailing slashes; the redirect URI defaults
// to the public URL followed by /oauth/callback.
[[nodiscard]] Config readConfig(
    const std::function<std::optional<std::string>(const char*)>& lookup);
// The configuration of this process's environment.
[[nodiscard]] Config configFromEnvironment();

// The one token record (the token file holds the same five fields).
struct TokenState {
  std::string AccessToken;  // empty: no account connected
  std::string RefreshToken;
  std::int64_t ExpiresAt = 0;  // Unix seconds; 0: no known expiry, never refreshed by the clock
  std::int64_t AccountID = 0;  // 0: none
  std::string AccountName;
};

// Where the upstream services live. Production uses the constants below; tests point both at
// in-process fakes.
struct Origins {
  std::string api;
  std::string authorization;
};

inline constexpr std::string_view kBasecampAPIOrigin = "https://3.basecampapi.com";
inline constexpr std::string_view kAuthorizationOrigin = "https://launchpad.37signals.com";

// The application object every handler shares.
struct App {
  App(Config config, Origins upstream, const platform::Clock& timeSource = platform::systemClock());

  const Config cfg;
  // Outlives the App.
  const platform::Clock& clock;

  // Guards tok and oauthState; held only to copy or replace them, never across I/O.
  mutable std::shared_mutex mu;
  TokenState tok;
  std::string oauthState;

  platform::HttpClient http;
  const Origins origins;
  // origins.api as the HTTP client connects to it: the one origin the token may travel to.
  const platform::OriginOnce apiOrigin{origins.api};

  // Serialises token-file saves, held across the whole save. Lock order: saveMu, then mu (only
  // to copy tok); mu is never held while waiting for saveMu.
  std::mutex saveMu;
};
