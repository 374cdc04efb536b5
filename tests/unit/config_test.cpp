/*
 * Checks how readConfig turns environment variables into a Config: which defaults apply, how the
 * public URL is trimmed, and how the redirect URI follows from it. Variables come from a map
 * through the lookup callback, so the process environment is neither read nor changed and the
 * tests cannot disturb one another.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "app.hpp"

namespace {

// A key missing from the map gives nullopt, like an unset variable, while one mapped to "" is
// passed on as an empty string. The two stay distinct up to readConfig, which has to treat them
// alike.
Config configOf(const std::map<std::string, std::string>& env) {
  return readConfig([&](const char* key) -> std::optional<std::string> {
    const auto it = env.find(key);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// The same expectations run for an empty environment and for one where each variable is set but
// empty. An empty PUBLIC_URL therefore takes the default, unlike "/", which trims down to an empty
// URL.
TEST(ReadConfig, UsesDefaultsForUnsetAndEmptyVariables) {
  for (const auto& env : {std::map<std::string, std::string>{},
                          std::map<std::string, std::string>{{"PORT", ""},
                                                             {"PUBLIC_URL", ""},
                                                             {"MCP_API_KEY", ""},
                                                             {"BASECAMP_CLIENT_ID", ""},
                                                             {"BASECAMP_CLIENT_SECRET", ""},
                                                             {"BASECAMP_REDIRECT_URI", ""},
                                                             {"BASECAMP_USER_AGENT", ""},
                                                             {"TOKEN_FILE", ""}}}) {
    const Config c = configOf(env);
    EXPECT_EQ(c.Port, "3100");
    EXPECT_EQ(c.PublicURL, "http://127.0.0.1:3100");
    EXPECT_EQ(c.MCPKey, "");
    EXPECT_EQ(c.BasecampClientID, "");
    EXPECT_EQ(c.BasecampSecret, "");
    EXPECT_EQ(c.BasecampRedirect, "http://127.0.0.1:3100/oauth/callback");
    EXPECT_EQ(c.UserAgent, "Quillmere (quillmere-admin@example.com)");
    // Checking the length as well guards against a stray or look-alike character in both literals.
    EXPECT_EQ(c.UserAgent.size(), 39U);
    EXPECT_EQ(c.TokenFile, "./data/basecamp-token.json");
  }
}

// Trailing slashes are dropped however many there are, and the redirect is built from the trimmed
// URL: "/base///" becomes "/base" and then "/base/oauth/callback". Blanks are not trimmed, so in
// the last case the final blank shields the slash before it, and both remain.
TEST(ReadConfig, TrimsPublicUrlAndDerivesTheRedirect) {
  const struct {
    const char* publicURL;
    const char* trimmed;
    const char* redirect;
  } cases[] = {
      {"http://127.0.0.1:8080/base///", "http://127.0.0.1:8080/base",
       "http://127.0.0.1:8080/base/oauth/callback"},
      {"/", "", "/oauth/callback"},
      {"https://mcp.example.org", "https://mcp.example.org",
       "https://mcp.example.org/oauth/callback"},
      {" http://x/ ", " http://x/ ", " http://x/ /oauth/callback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.publicURL);
    const Config cfg = configOf({{"PUBLIC_URL", c.publicURL}});
    EXPECT_EQ(cfg.PublicURL, c.trimmed);
    EXPECT_EQ(cfg.BasecampRedirect, c.redirect);
  }
}

// An explicit redirect wins over the one PUBLIC_URL would give, and it keeps its final slash,
// since trimming applies to the public URL only. The blanks around the key are part of its value
// and must survive, or a client sending the configured key would no longer match.
TEST(ReadConfig, KeepsExplicitValuesVerbatim) {
  const Config c = configOf({{"PORT", "8080"},
                             {"BASECAMP_REDIRECT_URI", "https://elsewhere/cb/"},
                             {"PUBLIC_URL", "https://mcp.example.org/"},
                             {"MCP_API_KEY", " k "},
                             {"TOKEN_FILE", "token.json"},
                             {"BASECAMP_USER_AGENT", "Mine (me@example.org)"}});
  EXPECT_EQ(c.Port, "8080");
  EXPECT_EQ(c.BasecampRedirect, "https://elsewhere/cb/");
  EXPECT_EQ(c.MCPKey, " k ");
  EXPECT_EQ(c.TokenFile, "token.json");
  EXPECT_EQ(c.UserAgent, "Mine (me@example.org)");
  // The default public URL does not follow PORT.
  EXPECT_EQ(configOf({{"PORT", "8080"}}).PublicURL, "http://127.0.0.1:3100");
}

}  // namespace
