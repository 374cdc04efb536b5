/*
 * Checks how arguments turn into a decision to serve or to print and exit, and that the version
 * and usage texts agree with their sources. The version is compared with the first line of the
 * changelog, and the usage with the defaults readConfig really returns, so a change on one side
 * alone fails here.
 */
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app.hpp"

namespace {

// Options match only as a whole, in exact case and alone: "--Version" and "--version --help" both
// get the usage on the error side with status 2. An empty argument still counts as an argument, so
// it does not start the service.
TEST(CommandLine, OnlyNoArgumentsServeAndEveryOtherArgumentGetsTheUsage) {
  // The :: is needed because the new variable already hides the function inside its own
  // initializer.
  const std::string usage = ::usage();
  const std::string versionLine = "quillmere " + std::string(version()) + "\n";
  const struct {
    std::vector<std::string_view> args;
    bool serve;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, true, 0, "", ""},
      {{"--version"}, false, 0, versionLine, ""},
      {{"--help"}, false, 0, usage, ""},
      {{"-h"}, false, 2, "", usage},
      {{"-version"}, false, 2, "", usage},
      {{"--Version"}, false, 2, "", usage},
      {{"serve"}, false, 2, "", usage},
      {{""}, false, 2, "", usage},
      {{"--version", "--help"}, false, 2, "", usage},
      {{"--help", "extra"}, false, 2, "", usage},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto arg : c.args) joined += std::string(arg) + " ";
    SCOPED_TRACE(joined);
    const CommandLine got = readCommandLine(c.args);
    EXPECT_EQ(got.serve, c.serve);
    EXPECT_EQ(got.exitStatus, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST(CommandLine, TheVersionIsTheChangelogsRelease) {
  std::ifstream changelog(QUILLMERE_CHANGELOG);
  std::string head;
  ASSERT_TRUE(std::getline(changelog, head));
  // "quillmere (1.0.0) unstable; urgency=medium"
  const std::size_t open = head.find(" (");
  const std::size_t close = head.find(')');
  // The prefix check also guarantees that " (" was found, which the substr below relies on.
  ASSERT_TRUE(head.starts_with("quillmere (") && close != std::string::npos) << head;
  // In the sample line open is 9 and close is 16, so this takes 16 - 9 - 2 = 5 characters from
  // position 11: "1.0.0".
  EXPECT_EQ(version(), head.substr(open + 2, close - open - 2));
  EXPECT_FALSE(version().empty());
}

TEST(CommandLine, TheUsageGivesEveryVariableWithTheDefaultTheServiceUses) {
  // Returning nullopt for every key stands for an environment with nothing set.
  const Config defaults = readConfig([](const char*) { return std::nullopt; });
  const std::string text = usage();
  ASSERT_TRUE(text.starts_with("Usage: quillmere [--help | --version]\n")) << text;
  const struct {
    const char* variable;
    std::string fallback;
  } cases[] = {
      {"PORT", defaults.Port},
      {"PUBLIC_URL", defaults.PublicURL},
      {"MCP_API_KEY", "none"},
      {"BASECAMP_CLIENT_ID", "none"},
      {"BASECAMP_CLIENT_SECRET", "none"},
      {"BASECAMP_REDIRECT_URI", "PUBLIC_URL/oauth/callback"},
      {"BASECAMP_USER_AGENT", defaults.UserAgent},
      {"TOKEN_FILE", defaults.TokenFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    // The newline, indent and trailing blank tie the name to the start of its own entry, so
    // PUBLIC_URL inside the redirect's default text is not taken for the entry.
    const std::size_t at = text.find(std::string("\n  ") + c.variable + " ");
    ASSERT_NE(at, std::string::npos);
    const std::size_t next = text.find("(default: ", at);
    ASSERT_NE(next, std::string::npos);
    // "(default: " is 10 characters long, so the comparison starts at the default itself. It
    // checks a prefix only, so more text may follow.
    EXPECT_TRUE(text.compare(next + 10, c.fallback.size(), c.fallback) == 0)
        << text.substr(next, 60);
  }
  // The usage gives this default as a formula, so the formula is checked against the real value
  // here.
  EXPECT_EQ(defaults.BasecampRedirect, defaults.PublicURL + "/oauth/callback");
}

}  // namespace
