/*
 * Checks which Origin values originAllowed accepts for a given public URL. Each case puts its URL
 * into a default configuration, builds an App from it and asks about one origin. For a well-formed
 * origin the host decides, compared whole and without regard to case, so many refused hosts differ
 * from an accepted one by a single character or label.
 */
#include <string>

#include <gtest/gtest.h>

#include "app.hpp"
#include "mcp/endpoint.hpp"
#include "support/service_fixture.hpp"

namespace {

// Browsers name the page's origin; only loopback pages and the public URL's own host may reach
// /mcp, whatever the scheme or port, and no host that merely resembles one of them.
TEST(McpOrigin, AcceptsLoopbackAndThePublicHostAndNothingThatLooksLikeThem) {
  const struct {
    const char* publicURL;
    // A bare host without a scheme is refused, and so is null, which browsers send for an opaque
    // origin. An IPv6 host needs its closing bracket, and text after that bracket makes it a
    // different host.
    const char* origin;
    bool allowed;
  } cases[] = {
      {"https://mcp.example.org", "https://mcp.example.org", true},
      {"https://mcp.example.org/base", "https://MCP.Example.ORG:443", true},
      {"https://mcp.example.org", "http://mcp.example.org:8443", true},
      {"HTTPS://MCP.EXAMPLE.ORG:8443/x", "https://mcp.example.org", true},
      {"https://mcp.example.org", "https://evilmcp.example.org", false},
      {"https://mcp.example.org", "https://x.mcp.example.org", false},
      {"https://mcp.example.org", "https://mcp.example.org.evil.example", false},
      {"https://mcp.example.org", "https://mcp.example.or", false},
      {"https://mcp.example.org", "https://cp.example.org", false},
      {"https://mcp.example.org", "https://evil.example/mcp.example.org", false},
      {"https://mcp.example.org", "mcp.example.org", false},
      {"https://mcp.example.org", "null", false},
      {"https://mcp.example.org", "", false},
      {"http://[2001:db8::1]:3100", "http://[2001:DB8::1]", true},
      {"http://[2001:db8::1]:3100", "http://[2001:db8::10]", false},
      {"http://[2001:db8::1]:3100", "http://[2001:db8::1", false},
      {"http://127.0.0.1:3100", "http://localhost", true},
      {"http://127.0.0.1:3100", "http://LOCALHOST:5173", true},
      {"http://127.0.0.1:3100", "http://127.0.0.1:9", true},
      {"http://127.0.0.1:3100", "https://[::1]:8080", true},
      {"http://127.0.0.1:3100", "http://evillocalhost", false},
      {"http://127.0.0.1:3100", "http://localhost.evil.example", false},
      {"http://127.0.0.1:3100", "http://127.0.0.10", false},
      {"http://127.0.0.1:3100", "http://27.0.0.1", false},
      {"http://127.0.0.1:3100", "http://[::10]", false},
      {"http://127.0.0.1:3100", "http://[::1].evil.example", false},
      {"", "https://mcp.example.org", false},
      {"", "https://", false},
      {"https://", "https://", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.publicURL) + " / " + c.origin);
    Config cfg = testsupport::defaultConfig();
    cfg.PublicURL = c.publicURL;
    // Built anew for each case, after PublicURL is set, because the App gets the URL through cfg.
    const App app(cfg, Origins{"http://127.0.0.1:1", "http://127.0.0.1:1"});
    EXPECT_EQ(mcp::originAllowed(app, c.origin), c.allowed);
  }
}

}  // namespace
