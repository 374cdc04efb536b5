/*
 * Drives a running service over real HTTP through its OAuth sign-in, with a fake Launchpad as the
 * upstream and a hand-set clock. The path under test is /oauth/start, which stores a random state
 * and redirects, then /oauth/callback, which checks the state and the code, exchanges the code for
 * a token, looks up the account and stores the record in memory and on disk. Tests compare three
 * views of the outcome: the browser's reply, the requests the fake recorded, and the App's own
 * state and token file. A callback needs an earlier start, because the state it carries must equal
 * the pending one.
 */
#include "auth/oauth.hpp"

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/refresh.hpp"
#include "auth/token_store.hpp"
#include "platform/html_entities.hpp"
#include "platform/query.hpp"
#include "support/fake_launchpad.hpp"
#include "support/manual_clock.hpp"
#include "support/raw_client.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/token_checks.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::buildRequest;
using testsupport::expectRecord;
using testsupport::FakeLaunchpad;
using testsupport::FakeReply;
using testsupport::modeOf;
using testsupport::RawConnection;
using testsupport::RawReply;
using testsupport::readFile;
using testsupport::RecordedRequest;
using testsupport::recordOf;
using testsupport::reply;
using testsupport::RunningService;
using testsupport::TempDir;

// The ID and the secret hold characters that form encoding must change: the space becomes +, &
// becomes %26, / becomes %2F and + becomes %2B. A value passed on unescaped would split or alter
// the form.
constexpr const char* kClientID = "quill client&1";
constexpr const char* kSecret = "s3cr3t/+";
constexpr const char* kRedirect = "http://127.0.0.1:3100/oauth/callback";
constexpr const char* kAgent = "Quillmere-Test (oauth@example.com)";
// Spelled out by hand, so the expected URL and body do not depend on the encoder being tested.
constexpr const char* kEncodedClientID = "quill+client%261";
constexpr const char* kEncodedRedirect = "http%3A%2F%2F127.0.0.1%3A3100%2Foauth%2Fcallback";
// Tests that use this origin rely on nothing listening on port 1, so that a connection to it
// fails.
constexpr const char* kUnreachable = "http://127.0.0.1:1";

// The exact page for the fake's default account when the token was also written to disk. A failed
// save gives a different page.
const std::string kConfirmed =
    "<h1>Basecamp connected</h1><p>Account: Kestrel Works (310487265)</p>"
    "<p>You can close this tab.</p>";

// Where the service's clock stands: 2026-11-03T15:00:00Z.
constexpr platform::Instant kNow{1793718000, 0};

// A connected account from before, kept in memory and in the token file.
const TokenState kPrevious{"prev-at", "prev-rt", 1900000000, 99, "Previous"};

// Returned by value, so a test can blank a credential or move the token file before it starts its
// own service.
Config oauthConfig(const TempDir& dir) {
  Config c = testsupport::defaultConfig(dir.path());
  c.BasecampClientID = kClientID;
  c.BasecampSecret = kSecret;
  c.BasecampRedirect = kRedirect;
  c.UserAgent = kAgent;
  return c;
}

std::string callbackQuery(const std::string& state, const std::string& code) {
  return platform::formEncode({{"state", state}, {"code", code}});
}

// The npos check matters: without it npos + 1 would wrap to 0 and the whole URL would come back as
// the query.
std::string queryOf(const std::string& url) {
  const std::size_t mark = url.find('?');
  return mark == std::string::npos ? std::string() : url.substr(mark + 1);
}

// The service changes this string while handling requests, so the copy is made under a shared
// lock. The caller must not already hold app.mu.
std::string pendingOf(App& app) {
  std::shared_lock lock(app.mu);
  return app.oauthState;
}

// The body is the message plus one newline, so an empty message still means a body of "\n".
void expectPlainError(const RawReply& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.body, message + "\n");
}

// GoogleTest builds a new fixture for each test, so each one begins with its own directory, fake
// and service, and with no pending state.
class OAuthFlow : public ::testing::Test {
 protected:
  // A HEAD reply has no body even if its headers describe one, so the reader is told not to expect
  // it. ASSERT macros cannot be used in a function that returns a value; a failed request is
  // therefore recorded and an empty reply handed back.
  static RawReply send(RunningService& on, std::string_view method, const std::string& target) {
    auto r = testsupport::request(on.port(), buildRequest(method, target), method == "HEAD");
    EXPECT_TRUE(r) << method << " " << target;
    return r.value_or(RawReply{});
  }
  RawReply send(std::string_view method, const std::string& target) {
    return send(service, method, target);
  }

  // Starts an authorization and gives its state.
  std::string start() {
    // The state is read from the redirect, as a browser would get it, and not from the App's
    // memory.
    const RawReply r = send("GET", "/oauth/start");
    EXPECT_EQ(r.status, 302);
    return platform::queryValue(queryOf(r.header("location")), "state");
  }

  RawReply callback(const std::string& query) { return send("GET", "/oauth/callback?" + query); }

  TokenState record() { return recordOf(service.app()); }
  std::string pendingState() { return pendingOf(service.app()); }
  // Has to agree with where the default configuration puts the token file.
  std::string tokenFile() const { return dir.file("basecamp-token.json"); }

  std::vector<RecordedRequest> tokenRequests() const {
    return launchpad.requests("/authorization/token");
  }
  std::vector<RecordedRequest> identityRequests() const {
    return launchpad.requests("/authorization.json");
  }

  // Order matters here: the service is built from the directory, the fake's URL and the clock, so
  // they are declared first. Members are destroyed in reverse, so the service goes away before the
  // things it uses.
  TempDir dir;
  FakeLaunchpad launchpad{{kClientID, kSecret, kRedirect}};
  testsupport::ManualClock clock{kNow};
  RunningService service{oauthConfig(dir), Origins{kUnreachable, launchpad.url()}, {}, clock};
};

TEST_F(OAuthFlow, StartSendsTheBrowserToTheAuthorizationEndpointWithAFreshState) {
  const RawReply r = send("GET", "/oauth/start");
  ASSERT_EQ(r.status, 302);
  const std::string state = pendingState();
  // 48 lowercase hex digits carry 192 random bits at most.
  ASSERT_EQ(state.size(), 48u);
  EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos) << state;
  const std::string location =
      launchpad.url() + "/authorization/new?client_id=" + kEncodedClientID +
      "&redirect_uri=" + kEncodedRedirect + "&state=" + state + "&type=web_server";
  EXPECT_EQ(r.header("location"), location);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<a href=\"" + platform::escapeHTML(location) + "\">Found</a>.\n\n");
  // A literal check beside the computed one: the & between parameters must appear as &amp; in the
  // page, whatever escapeHTML returns.
  EXPECT_NE(r.body.find("client_id=quill+client%261&amp;redirect_uri="), std::string::npos);
  // Starting only builds a URL; the service itself does not contact Launchpad until a callback
  // arrives.
  EXPECT_TRUE(launchpad.requests().empty());
}

// All four methods create a new state and redirect. HEAD keeps the content type that GET would
// send but has no body, while the others have neither.
TEST_F(OAuthFlow, StartAnswersEveryMethodButOnlyGetAndHeadDescribeTheRedirect) {
  const struct {
    const char* method;
    bool html;
  } cases[] = {{"POST", false}, {"PUT", false}, {"DELETE", false}, {"HEAD", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const RawReply r = send(c.method, "/oauth/start");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location").find(launchpad.url() + "/authorization/new?"), 0u);
    EXPECT_EQ(platform::queryValue(queryOf(r.header("location")), "state"), pendingState());
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.hasHeader("content-type"), c.html);
  }
}

// There is a single pending state, not a list. A second start, for example in another tab, makes
// the first one's callback fail, even with a properly approved code, and that code is not sent
// upstream.
TEST_F(OAuthFlow, EveryStartReplacesTheStateSoOnlyTheLatestIsAccepted) {
  const std::string first = start();
  const std::string second = start();
  ASSERT_NE(first, second);
  EXPECT_EQ(pendingState(), second);
  expectPlainError(callback(callbackQuery(first, launchpad.approve())), 400,
                   "OAuth state mismatch");
  EXPECT_TRUE(tokenRequests().empty());
  const RawReply r = callback(callbackQuery(second, launchpad.approve()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kConfirmed);
}

// An empty ID or secret is refused before a new state is made. Seeding "earlier" shows that: a
// start that generated the state first and checked afterwards would have overwritten it.
TEST(OAuthStart, RefusesWithoutClientCredentialsAndKeepsThePendingState) {
  const struct {
    const char* name;
    std::string id;
    std::string secret;
  } cases[] = {{"no secret", "id", ""}, {"no client ID", "", "secret"}, {"neither", "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Config cfg = oauthConfig(dir);
    cfg.BasecampClientID = c.id;
    cfg.BasecampSecret = c.secret;
    RunningService service(cfg, Origins{kUnreachable, kUnreachable});
    {
      std::unique_lock lock(service.app().mu);
      service.app().oauthState = "earlier";
    }
    for (const char* method : {"GET", "POST"}) {
      const auto r = testsupport::request(service.port(), buildRequest(method, "/oauth/start"));
      ASSERT_TRUE(r);
      expectPlainError(*r, 500, "BASECAMP_CLIENT_ID and BASECAMP_CLIENT_SECRET are required");
      EXPECT_FALSE(r->hasHeader("location"));
    }
    EXPECT_EQ(pendingOf(service.app()), "earlier");
  }
}

TEST_F(OAuthFlow, CallbackBeforeAnyStartIsAStateMismatch) {
  // With no start, the pending state is empty, so "state=&code=" would match it in a plain
  // comparison. An empty state must be refused on its own account.
  for (const std::string query : {"", "state=&code=", "state=abc&code=def", "code=def"}) {
    SCOPED_TRACE(query);
    expectPlainError(callback(query), 400, "OAuth state mismatch");
  }
  EXPECT_TRUE(launchpad.requests().empty());
  EXPECT_EQ(pendingState(), "");
}

TEST_F(OAuthFlow, CallbackChecksStateThenCodeWithoutAskingUpstream) {
  const std::string s = start();
  std::string upper = s;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Percent-encodes the first character, so a state beginning with 'a' is sent as %61 and the rest
  // unchanged. It must still match, because the query is decoded before the comparison.
  const std::string escapedFirst = "%" + fmt::format("{:02X}", s[0]) + s.substr(1);
  // "Missing OAuth code" means that the state was accepted, so the message shows which check
  // stopped the request. The comparison is exact: upper case, 47 of the 48 characters, or one
  // extra character all fail. With repeated parameters the first one counts, so a wrong state
  // before the right one fails, and an empty code before "abc" is still missing. Parameter names
  // are case-sensitive, so "Code" is not a code.
  const struct {
    std::string query;
    std::string message;
  } cases[] = {
      {"code=abc", "OAuth state mismatch"},
      {"state=wrong&code=abc", "OAuth state mismatch"},
      {"state=wrong", "OAuth state mismatch"},
      {"state=" + upper + "&code=abc", "OAuth state mismatch"},
      {"state=" + s.substr(0, 47) + "&code=abc", "OAuth state mismatch"},
      {"state=" + s + "x&code=abc", "OAuth state mismatch"},
      {"state=wrong&state=" + s + "&code=abc", "OAuth state mismatch"},
      {"state=" + s, "Missing OAuth code"},
      {"state=" + s + "&code=", "Missing OAuth code"},
      {"state=" + s + "&code=&code=abc", "Missing OAuth code"},
      {"state=" + s + "&state=wrong&Code=abc", "Missing OAuth code"},
      {"state=" + escapedFirst, "Missing OAuth code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    expectPlainError(callback(c.query), 400, c.message);
  }
  EXPECT_TRUE(launchpad.requests().empty());
  // Refused callbacks do not use up the state, which is also why one start serves the whole loop.
  EXPECT_EQ(pendingState(), s);
}

TEST_F(OAuthFlow, ACompletedAuthorizationStoresTheRecordAndConfirms) {
  const std::string state = start();
  const std::string code = launchpad.approve();
  const RawReply r = callback(callbackQuery(state, code));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, kConfirmed);

  const auto exchanges = tokenRequests();
  ASSERT_EQ(exchanges.size(), 1u);
  const RecordedRequest& exchange = exchanges[0];
  EXPECT_EQ(exchange.Method, "POST");
  EXPECT_EQ(exchange.Target, "/authorization/token");
  // The whole body is compared, so a missing, extra or reordered field fails the test. The
  // redirect URI must be repeated here as it was sent at the start.
  EXPECT_EQ(exchange.Body, std::string("client_id=") + kEncodedClientID +
                               "&client_secret=s3cr3t%2F%2B&code=" + code +
                               "&redirect_uri=" + kEncodedRedirect + "&type=web_server");
  EXPECT_EQ(exchange.header("Content-Type"), "application/x-www-form-urlencoded");
  // The client proves itself through the form fields alone, not through an Authorization header.
  EXPECT_EQ(exchange.headerCount("Authorization"), 0u);
  EXPECT_EQ(exchange.headerCount("Accept"), 0u);
  // The two upstream calls identify themselves differently: the exchange uses the built-in default
  // agent, the identity lookup the configured one.
  EXPECT_EQ(exchange.header("User-Agent"), std::string(kDefaultUserAgent));

  const auto identities = identityRequests();
  ASSERT_EQ(identities.size(), 1u);
  const RecordedRequest& identity = identities[0];
  EXPECT_EQ(identity.Method, "GET");
  EXPECT_EQ(identity.Target, "/authorization.json");
  EXPECT_EQ(identity.Body, "");
  EXPECT_EQ(identity.header("User-Agent"), kAgent);
  const std::string authorization = identity.header("Authorization").value_or("");
  ASSERT_TRUE(authorization.starts_with("Bearer fake-access-")) << authorization;

  const TokenState stored = record();
  // Ties the steps together: the token stored is the one that was used to look up the account.
  EXPECT_EQ("Bearer " + stored.AccessToken, authorization);
  EXPECT_TRUE(stored.RefreshToken.starts_with("fake-refresh-")) << stored.RefreshToken;
  // The upstream gives a lifetime in seconds, the record holds an absolute time. The service's own
  // clock is the base, which is why the test can expect an exact number.
  EXPECT_EQ(stored.ExpiresAt, kNow.Seconds + testsupport::kLaunchpadExpiresIn);
  EXPECT_EQ(stored.AccountID, 310487265);
  EXPECT_EQ(stored.AccountName, "Kestrel Works");
  EXPECT_EQ(readFile(tokenFile()), auth::encodeTokenFile(stored));
  EXPECT_EQ(pendingState(), state);  // not consumed

  const RawReply health = send("GET", "/health");
  EXPECT_NE(health.body.find(R"("account":"Kestrel Works","connected":true)"), std::string::npos)
      << health.body;
}

// A failed save does not fail the sign-in. The record stays in memory and the service reports
// itself connected, but the page and the log both tell that the token is not on disk.
TEST(OAuthCallback, ATokenThatCannotBeSavedConnectsUntilRestartAndSaysSo) {
  TempDir dir;
  FakeLaunchpad launchpad{{kClientID, kSecret, kRedirect}};
  // A regular file where the state directory should be: no save can succeed, even for root.
  const std::string blocker = dir.file("state");
  testsupport::writeFile(blocker, "not a directory");
  Config cfg = oauthConfig(dir);
  cfg.TokenFile = blocker + "/basecamp-token.json";
  RunningService service(cfg, Origins{kUnreachable, launchpad.url()});
  const auto started = testsupport::request(service.port(), buildRequest("GET", "/oauth/start"));
  ASSERT_TRUE(started);
  const std::string state = platform::queryValue(queryOf(started->header("location")), "state");
  const auto r = testsupport::request(
      service.port(),
      buildRequest("GET", "/oauth/callback?" + callbackQuery(state, launchpad.approve())));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, auth::confirmationPage("Kestrel Works", 310487265, auth::TokenSaved::no));
  EXPECT_NE(r->body, kConfirmed);
  EXPECT_NE(r->body.find("could not be saved"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("until the service restarts"), std::string::npos) << r->body;

  const TokenState stored = recordOf(service.app());
  EXPECT_EQ(stored.AccountID, 310487265);
  EXPECT_FALSE(stored.AccessToken.empty());
  const auto health = testsupport::request(service.port(), buildRequest("GET", "/health"));
  ASSERT_TRUE(health);
  EXPECT_NE(health->body.find(R"("connected":true)"), std::string::npos) << health->body;

  // Start, callback and health give one request line each, and the failed save gives the fourth.
  // Lines can arrive after the replies, so reading the log without waiting could miss some.
  ASSERT_TRUE(service.waitForLogLines(4));
  const std::string expected =
      "could not save the token to " + cfg.TokenFile + ": mkdir " + blocker + ": Not a directory";
  int saveLines = 0;
  for (const auto& line : service.logLines()) {
    // The log line names the file and the system error; neither token may appear in any line.
    EXPECT_EQ(line.find(stored.AccessToken), std::string::npos) << line;
    EXPECT_EQ(line.find(stored.RefreshToken), std::string::npos) << line;
    if (line == expected) ++saveLines;
  }
  EXPECT_EQ(saveLines, 1);
}

TEST_F(OAuthFlow, TheApprovalPageLeadsTheBrowserBackToTheCallback) {
  const RawReply started = send("GET", "/oauth/start");
  const std::string location = started.header("location");
  ASSERT_EQ(location.find(launchpad.url()), 0u);
  // Cutting off the fake's origin leaves the path and query, which is the form a request line
  // needs.
  const auto page = testsupport::request(
      launchpad.server().port(), buildRequest("GET", location.substr(launchpad.url().size())));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << page->body;
  EXPECT_NE(page->body.find(">Approve</button>"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("value=\"" + pendingState() + "\""), std::string::npos);

  // What the browser submits when the button is pressed.
  const std::string form = platform::formEncode(
      {{"client_id", kClientID}, {"redirect_uri", kRedirect}, {"state", pendingState()}});
  const auto approved =
      testsupport::request(launchpad.server().port(),
                           buildRequest("POST", "/authorization/approve", form,
                                        "Content-Type: application/x-www-form-urlencoded\r\n"));
  ASSERT_TRUE(approved);
  ASSERT_EQ(approved->status, 302);
  const std::string back = approved->header("location");
  ASSERT_EQ(back.find(std::string(kRedirect) + "?code="), 0u) << back;

  // The redirect names port 3100, not the port this service listens on, so it is not followed. Its
  // query alone is passed to the service's callback.
  const RawReply r = callback(queryOf(back));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kConfirmed);
  EXPECT_EQ(record().AccountID, testsupport::kLaunchpadAccountID);
}

// Exercises the fake itself: each case alters one parameter and keeps the others valid, so a 400
// can be traced to that parameter. A fake that approved anything would hide a wrong authorization
// URL.
TEST_F(OAuthFlow, TheApprovalPageRefusesAnUnknownClientOrRedirect) {
  const struct {
    const char* name;
    std::string query;
  } cases[] = {
      {"client", platform::formEncode({{"type", "web_server"},
                                       {"client_id", "other"},
                                       {"redirect_uri", kRedirect},
                                       {"state", "s"}})},
      {"redirect", platform::formEncode({{"type", "web_server"},
                                         {"client_id", kClientID},
                                         {"redirect_uri", "http://evil.example/cb"},
                                         {"state", "s"}})},
      {"type", platform::formEncode({{"type", "user_agent"},
                                     {"client_id", kClientID},
                                     {"redirect_uri", kRedirect},
                                     {"state", "s"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = testsupport::request(launchpad.server().port(),
                                           buildRequest("GET", "/authorization/new?" + c.query));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 400);
    EXPECT_EQ(page->body.find("Approve"), std::string::npos);
  }
}

// Each failing callback finds a connected account, its file and a pending state, and must leave
// all three as they were.
class OAuthCallbackFailure : public OAuthFlow {
 protected:
  // setToken comes first because it also writes the file that is then read as the reference. The
  // start comes last and leaves the account alone.
  void SetUp() override {
    auth::setToken(service.app(), kPrevious);
    fileBefore = readFile(tokenFile());
    ASSERT_TRUE(fileBefore);
    state = start();
  }

  // The pending state is among the things that must survive, so the table tests can send the same
  // state in each case.
  void expectNothingChanged() {
    expectRecord(record(), kPrevious);
    EXPECT_EQ(readFile(tokenFile()), fileBefore);
    EXPECT_EQ(pendingState(), state);
  }

  std::optional<std::string> fileBefore;
  std::string state;
};

TEST_F(OAuthCallbackFailure, TheTokenEndpointsRefusalIsPassedOnAsIs) {
  // Two kinds of failure are covered. An error status, or a 2xx reply that parses but has no
  // usable access token, passes the upstream body on word for word. A 2xx reply that cannot be
  // decoded, including an empty 204, answers with the decoder's error instead.
  const struct {
    const char* name;
    std::optional<FakeReply> answer;  // nullopt: the fake's own answer to an unknown code
    std::string message;
  } cases[] = {
      {"unknown code", std::nullopt, R"({"error":"invalid_grant"})"},
      {"401 with an empty body", reply(401), ""},
      {"500 with a page", reply(500, "<h1>Down</h1>"), "<h1>Down</h1>"},
      {"2xx without access token", reply(200, R"({"token_type":"Bearer","expires_in":1209600})"),
       R"({"token_type":"Bearer","expires_in":1209600})"},
      {"2xx with an empty access token", reply(201, R"({"access_token":"","refresh_token":"r"})"),
       R"({"access_token":"","refresh_token":"r"})"},
      {"not JSON", reply(200, "<html>ok</html>"),
       "invalid character '<' at offset 0: syntax error"},
      {"wrong member type", reply(200, R"({"access_token":"at","expires_in":"14 days"})"),
       "json: cannot unmarshal string into field TokenReply.expires_in of type int64"},
      {"empty 2xx", reply(204), "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launchpad.overrideToken(c.answer);
    expectPlainError(callback(callbackQuery(state, "unknown-code")), 500, c.message);
    expectNothingChanged();
  }
  // Without an access token there is nothing to look up, so the identity endpoint must not be
  // asked.
  EXPECT_TRUE(identityRequests().empty());
}

// The code exchange succeeds in each case here, so a new token is already in hand when the lookup
// fails. It must be dropped: nothing is stored until an account is known.
TEST_F(OAuthCallbackFailure, IdentityFailuresAnswer500WithTheirText) {
  const struct {
    const char* name;
    FakeReply answer;
    std::string message;
  } cases[] = {
      {"not JSON", reply(200, "Unauthorized"), "invalid character 'U' at offset 0: syntax error"},
      {"accounts not a list", reply(200, R"({"accounts":{"id":1}})"),
       "json: cannot unmarshal object into field Identity.accounts of type list"},
      {"ID as text", reply(200, R"({"accounts":[{"product":"bc3","id":"310487265"}]})"),
       "json: cannot unmarshal string into field Account.id of type int64"},
      {"no accounts member", reply(200, R"({"identity":{"id":1}})"), "No Basecamp account found"},
      {"empty list", reply(200, R"({"accounts":[]})"), "No Basecamp account found"},
      {"only ID 0", reply(200, R"({"accounts":[{"product":"bc3","id":0,"name":"Zero"}]})"),
       "No Basecamp account found"},
      {"fallback with ID 0",
       reply(200, R"({"accounts":[{"product":"bcx"},{"product":"x","id":5}]})"),
       "No Basecamp account found"},
      {"401 without accounts", reply(401, R"({"error":"invalid_token"})"),
       "No Basecamp account found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launchpad.overrideIdentity(c.answer);
    // A new code is approved for each case, since the fake refuses a code that was already used.
    expectPlainError(callback(callbackQuery(state, launchpad.approve())), 500, c.message);
    expectNothingChanged();
  }
}

TEST_F(OAuthCallbackFailure, AnIdentityTransportFailureAnswersTheClientsError) {
  // Redirected to a closed port: the answer's head never arrives.
  launchpad.overrideIdentity(reply(302, "", {{"Location", std::string(kUnreachable) + "/"}}));
  // A separate client makes the same request to learn the expected text, so the system's wording
  // of the connection error is not fixed in the test. The error names the URL first asked for, not
  // the redirect's target.
  platform::HttpClient client{"probe"};
  platform::HttpRequest same;
  same.url = launchpad.url() + "/authorization.json";
  const auto expected = client.send(same, platform::Context{});
  ASSERT_FALSE(expected);
  ASSERT_TRUE(expected.error().message.starts_with("Get \"" + same.url + "\": "));

  expectPlainError(callback(callbackQuery(state, launchpad.approve())), 500,
                   expected.error().message);
  expectNothingChanged();
}

TEST(OAuthCallback, ACodeExchangeTransportFailureAnswersTheClientsError) {
  TempDir dir;
  RunningService service(oauthConfig(dir), Origins{kUnreachable, kUnreachable});
  const auto started = testsupport::request(service.port(), buildRequest("GET", "/oauth/start"));
  ASSERT_TRUE(started);
  const std::string state = pendingOf(service.app());
  platform::HttpClient client{"probe"};
  platform::HttpRequest same;
  same.method = "POST";
  same.url = std::string(kUnreachable) + "/authorization/token";
  // The body differs from the real exchange on purpose of the comparison: the error text names
  // only the method and the URL, so both requests fail with the same message.
  same.body = "x";
  const auto expected = client.send(same, platform::Context{});
  ASSERT_FALSE(expected);

  const auto r = testsupport::request(
      service.port(), buildRequest("GET", "/oauth/callback?" + callbackQuery(state, "c")));
  ASSERT_TRUE(r);
  expectPlainError(*r, 500, expected.error().message);
  EXPECT_TRUE(expected.error().message.starts_with(std::string("Post \"") + kUnreachable +
                                                   "/authorization/token\": "));
  EXPECT_EQ(recordOf(service.app()).AccessToken, "");
  EXPECT_FALSE(readFile(dir.file("basecamp-token.json")));
}

TEST_F(OAuthCallbackFailure, AFailedCallbackWritesOnlyItsRequestLine) {
  launchpad.overrideIdentity(reply(200, R"({"accounts":[]})"));
  callback(callbackQuery(state, launchpad.approve()));
  // Lines may reach the log after their replies; the callback's line comes after anything its
  // handler could have written.
  const auto callbackLines = [&] {
    std::vector<std::string> found;
    for (const auto& line : service.logLines()) {
      if (line.find("/oauth/callback") != std::string::npos) found.push_back(line);
    }
    return found;
  };
  // Polls for about five seconds at least before giving up; the size check below then reports the
  // missing line.
  for (int i = 0; i < 5000 && callbackLines().empty(); ++i) std::this_thread::sleep_for(1ms);
  const auto found = callbackLines();
  ASSERT_EQ(found.size(), 1u);
  // The path must be followed directly by a space, so a line that included the query, and with it
  // the state and the code, would not match.
  EXPECT_TRUE(std::regex_match(found[0], std::regex(R"(GET /oauth/callback \S+)"))) << found[0];
  for (const auto& line : service.logLines()) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"([A-Z]+ /\S* \S+)"))) << line;
  }
}

// Unlike the token exchange, the lookup goes by the body alone: a 500 that carries a valid account
// list still connects.
TEST_F(OAuthFlow, TheIdentityStatusIsNotExamined) {
  const std::string state = start();
  launchpad.overrideIdentity(reply(500, testsupport::defaultIdentityJSON()));
  const RawReply r = callback(callbackQuery(state, launchpad.approve()));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kConfirmed);
  EXPECT_EQ(record().AccountID, 310487265);
}

// The product is compared without regard to case, so "BC3" in second place wins over the first
// entry and gives ID 12. With no match the first entry is used, here ID 21.
TEST_F(OAuthFlow, TheChosenAccountIsTheBasecampOneOrElseTheFirst) {
  const struct {
    const char* name;
    std::string accounts;
    std::int64_t id;
    std::string accountName;
  } cases[] = {
      {"BC3 second",
       R"([{"product":"campfire","id":11,"name":"Chat","href":"https://c.campfirenow.com"},)"
       R"({"product":"BC3","id":12,"name":"Works","href":"https://3.basecampapi.com/12"}])",
       12, "Works"},
      {"no match", R"([{"product":"highrise","id":21,"name":"CRM"},{"product":"x","id":22}])", 21,
       "CRM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launchpad.setIdentity(R"({"accounts":)" + c.accounts + "}");
    const RawReply r = callback(callbackQuery(start(), launchpad.approve()));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, auth::confirmationPage(c.accountName, c.id));
    EXPECT_EQ(record().AccountID, c.id);
    EXPECT_EQ(record().AccountName, c.accountName);
  }
}

TEST_F(OAuthFlow, TheAccountNameIsEscapedOnThePageAndStoredPlain) {
  const std::string name = "Tom & Jerry's <\"Studio\">";
  launchpad.setIdentity(
      R"({"accounts":[{"product":"bc3","id":5,"name":"Tom \u0026 Jerry's \u003c\"Studio\"\u003e"}]})");
  const RawReply r = callback(callbackQuery(start(), launchpad.approve()));
  EXPECT_EQ(r.body,
            "<h1>Basecamp connected</h1><p>Account: Tom &amp; Jerry&#39;s &lt;&#34;Studio&#34;&gt; "
            "(5)</p><p>You can close this tab.</p>");
  EXPECT_EQ(record().AccountName, name);
  const auto file = readFile(tokenFile()).value_or("");
  EXPECT_NE(file.find(R"("account_name": "Tom \u0026 Jerry's \u003c\"Studio\"\u003e")"),
            std::string::npos)
      << file;
}

TEST_F(OAuthFlow, TheTokenReplyDecidesExpiryAndRefreshToken) {
  // The tokens a1 to a5 were not issued by the fake, so the identity reply is fixed as well.
  launchpad.overrideIdentity(reply(200, testsupport::defaultIdentityJSON()));
  const struct {
    const char* name;
    std::string tokenReply;
    std::optional<std::int64_t> expiresIn;  // nullopt: no known expiry
    std::string refreshToken;
  } cases[] = {
      {"full", R"({"access_token":"a1","expires_in":1209600,"refresh_token":"r1"})", 1209600, "r1"},
      {"no expires_in", R"({"access_token":"a2","refresh_token":"r2"})", std::nullopt, "r2"},
      {"expires_in 0", R"({"access_token":"a3","expires_in":0,"refresh_token":"r3"})", std::nullopt,
       "r3"},
      {"negative expires_in", R"({"access_token":"a4","expires_in":-60})", std::nullopt, ""},
      {"no refresh_token", R"({"access_token":"a5","expires_in":100})", 100, ""},
  };
  // The cases run against one service, so each sign-in replaces the one before. The fourth reply
  // has no refresh token and must leave it empty, not keep r3. A lifetime of zero or less is
  // stored as 0, meaning unknown, while 100 gives 1793718100.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launchpad.overrideToken(reply(200, c.tokenReply));
    const RawReply r = callback(callbackQuery(start(), "any"));
    ASSERT_EQ(r.status, 200) << r.body;
    const TokenState stored = record();
    EXPECT_EQ(stored.RefreshToken, c.refreshToken);
    EXPECT_EQ(stored.ExpiresAt, c.expiresIn ? kNow.Seconds + *c.expiresIn : 0);
  }
  // The last token has 100 seconds left and nothing to renew it with.
  const auto token = auth::validToken(service.app(), platform::Context{});
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "Basecamp token expired and no refresh token is available");
}

TEST_F(OAuthFlow, ASecondCallbackWithTheSameStateSendsItsCodeAgain) {
  const std::string query = callbackQuery(start(), launchpad.approve());
  ASSERT_EQ(callback(query).status, 200);
  const TokenState first = record();
  // The state passes again; the code, already used, is refused by the token endpoint.
  expectPlainError(callback(query), 500, R"({"error":"invalid_grant"})");
  const auto exchanges = tokenRequests();
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0].Body, exchanges[1].Body);
  // The refused repeat, such as a reloaded callback page, must not disturb the account that the
  // first callback connected.
  expectRecord(record(), first);
}

TEST_F(OAuthFlow, ANewAuthorizationReplacesTheConnectedAccount) {
  auth::setToken(service.app(), kPrevious);
  const RawReply r = callback(callbackQuery(start(), launchpad.approve()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(record().AccountID, 310487265);
  EXPECT_NE(record().AccessToken, kPrevious.AccessToken);
  EXPECT_EQ(readFile(tokenFile()), auth::encodeTokenFile(record()));
  // Checks that group and others have no access: 0600 & 0077 is 0, whereas 0644 would leave 0044.
  EXPECT_EQ(modeOf(tokenFile()) & 0077, 0u);
}

TEST_F(OAuthFlow, ABrowserThatLeavesCancelsTheCodeExchange) {
  const std::string state = start();
  FakeReply slow = reply(200, R"({"access_token":"too-late"})");
  // Far longer than the five seconds allowed below, so the exchange cannot simply finish in time
  // and look like a cancellation.
  slow.Delay = 20s;
  launchpad.overrideToken(slow);
  {
    RawConnection browser(service.port());
    ASSERT_TRUE(browser.send(buildRequest("GET", "/oauth/callback?" + callbackQuery(state, "c"))));
    // The browser may leave only once the exchange has reached the fake; closing earlier could end
    // the request before there was anything to cancel.
    for (int i = 0; i < 5000 && tokenRequests().empty(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(tokenRequests().size(), 1u);
  }
  // The block above has closed the browser's connection. The service must notice this while it
  // waits for the upstream and drop its own connection, so "too-late" is neither looked up nor
  // stored.
  EXPECT_TRUE(launchpad.server().waitForDropped(1, 5s));
  EXPECT_TRUE(identityRequests().empty());
  EXPECT_EQ(record().AccessToken, "");
}

}  // namespace
