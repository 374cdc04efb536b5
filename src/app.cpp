#include "app.hpp"

#include <cstdlib>
#include <utility>

Config readConfig(const std::function<std::optional<std::string>(const char*)>& lookup) {
  const auto env = [&](const char* key, std::string_view fallback) {
    auto v = lookup(key);
    return v && !v->empty() ? std::move(*v) : std::string(fallback);
  };
  Config c;
  c.Port = env("PORT", "3100");
  c.PublicURL = env("PUBLIC_URL", "http://127.0.0.1:3100");
  while (!c.PublicURL.empty() && c.PublicURL.back() == '/') c.PublicURL.pop_back();
  c.MCPKey = env("MCP_API_KEY", "");
  c.BasecampClientID = env("BASECAMP_CLIENT_ID", "");
  c.BasecampSecret = env("BASECAMP_CLIENT_SECRET", "");
  c.BasecampRedirect = env("BASECAMP_REDIRECT_URI", "");
  c.UserAgent = env("BASECAMP_USER_AGENT", kDefaultUserAgent);
  c.TokenFile = env("TOKEN_FILE", "./data/basecamp-token.json");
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

App::App(Config config, Origins upstream, const platform::Clock& timeSource)
    : cfg(std::move(config)),
      clock(timeSource),
      http(std::string(kDefaultUserAgent)),
      origins(std::move(upstream)) {}
