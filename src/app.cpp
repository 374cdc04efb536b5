/*
 * Turns the command line and the environment into plain values and builds the shared App from a
 * configuration. Reading the arguments prints nothing: it yields text and an exit status for the
 * caller to act on. Settings are read through a lookup function, so a caller can supply them
 * without touching the real environment.
 */
#include "app.hpp"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

std::string_view version() { return QUILLMERE_VERSION; }

std::string usage() {
  const struct {
    std::string_view name;
    std::string_view meaning;
    std::string_view fallback;
  } variables[] = {
      {"PORT", "TCP port on 127.0.0.1", kDefaultPort},
      {"PUBLIC_URL", "where browsers and clients reach the service", kDefaultPublicURL},
      {"MCP_API_KEY", "key /mcp requires as \"Authorization: Bearer <key>\"; none: open", "none"},
      {"BASECAMP_CLIENT_ID", "OAuth client ID of the Launchpad integration", "none"},
      {"BASECAMP_CLIENT_SECRET", "its client secret", "none"},
      {"BASECAMP_REDIRECT_URI", "redirect URI registered with it", "PUBLIC_URL/oauth/callback"},
      {"BASECAMP_USER_AGENT", "User-Agent sent to Basecamp", kDefaultUserAgent},
      {"TOKEN_FILE", "where the Basecamp token is kept", kDefaultTokenFile},
  };
  std::string text =
      "Usage: quillmere [--help | --version]\n"
      "\n"
      "Serves read-only Basecamp tools to MCP clients over HTTP on 127.0.0.1, at /mcp.\n"
      "Configured by environment variables only; one set to nothing counts as unset.\n"
      "\n";
  for (const auto& v : variables) {
    // The empty argument padded to 24 columns puts the default under the meaning. A name longer
    // than 24 characters would push its meaning out of line.
    text += fmt::format("  {:<24}{}\n  {:<24}(default: {})\n", v.name, v.meaning, "", v.fallback);
  }
  return text;
}

CommandLine readCommandLine(const std::vector<std::string_view>& args) {
  if (args.empty()) return {};
  if (args.size() == 1 && args[0] == "--version") {
    return {.serve = false,
            .exitStatus = 0,
            .out = fmt::format("quillmere {}\n", version()),
            .err = {}};
  }
  if (args.size() == 1 && args[0] == "--help") {
    return {.serve = false, .exitStatus = 0, .out = usage(), .err = {}};
  }
  // Also reached when a known option has company, as in "--version --help".
  return {.serve = false, .exitStatus = 2, .out = {}, .err = usage()};
}

Config readConfig(const std::function<std::optional<std::string>(const char*)>& lookup) {
  const auto env = [&](const char* key, std::string_view fallback) {
    auto v = lookup(key);
    return v && !v->empty() ? std::move(*v) : std::string(fallback);
  };
  Config c;
  c.Port = env("PORT", kDefaultPort);
  c.PublicURL = env("PUBLIC_URL", kDefaultPublicURL);
  while (!c.PublicURL.empty() && c.PublicURL.back() == '/') c.PublicURL.pop_back();
  c.MCPKey = env("MCP_API_KEY", "");
  c.BasecampClientID = env("BASECAMP_CLIENT_ID", "");
  c.BasecampSecret = env("BASECAMP_CLIENT_SECRET", "");
  c.BasecampRedirect = env("BASECAMP_REDIRECT_URI", "");
  c.UserAgent = env("BASECAMP_USER_AGENT", kDefaultUserAgent);
  c.TokenFile = env("TOKEN_FILE", kDefaultTokenFile);
  if (c.BasecampRedirect.empty()) c.BasecampRedirect = c.PublicURL + "/oauth/callback";
  return c;
}

Config configFromEnvironment() {
  return readConfig([](const char* key) -> std::optional<std::string> {
    const char* v = std::getenv(key);  // NOLINT(concurrency-mt-unsafe): read before any thread
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

// Members are initialised in the order the class declares them, so origins must stay declared
// before apiOrigin, which is built from it. The client gets the default user agent; a request that
// should carry the configured one sets its own header.
App::App(Config config, Origins upstream, const platform::Clock& timeSource)
    : cfg(std::move(config)),
      clock(timeSource),
      http(std::string(kDefaultUserAgent)),
      origins(std::move(upstream)) {}
