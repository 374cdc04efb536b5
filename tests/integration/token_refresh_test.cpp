/*
 * Drives auth::validToken against a scripted token endpoint and a clock the tests set, to pin down
 * when a stored token is answered from memory, when it is renewed, and what a renewal or a failure
 * leaves behind. A test typically stores a record with auth::setToken, which also writes the token
 * file, then asks for a token and compares the result, the record in memory, the file and the
 * requests that reached the fake. The fixture's directory, fake server, clock and App are new for
 * each test but shared by the cases of a table, so request counts add up across cases.
 */
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/refresh.hpp"
#include "auth/token_store.hpp"
#include "support/fake_launchpad.hpp"
#include "support/fake_server.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/token_checks.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::expectRecord;
using testsupport::FakeReply;
using testsupport::FakeServer;
using testsupport::readFile;
using testsupport::RecordedRequest;
using testsupport::reply;
using testsupport::TempDir;

// Compared whole with the returned error, so a change of wording in the service has to be made
// here too.
constexpr const char* kNotConnected = "Basecamp is not connected; visit /oauth/start";
constexpr const char* kNoRefreshToken = "Basecamp token expired and no refresh token is available";
constexpr std::int64_t kDay = 24 * 60 * 60;

Config testConfig(const TempDir& dir) {
  Config c;
  // An App built from the same directory shares this file, which is how the concurrency test reads
  // back what was saved.
  c.TokenFile = dir.file("token.json");
  c.BasecampClientID = "client-1";
  c.BasecampSecret = "secret-1";
  // Differs from kDefaultUserAgent so that the form test can tell which of the two was sent.
  c.UserAgent = "Not For The Token Endpoint (ua@example.com)";
  return c;
}

// Where the tests' clock stands until a test moves it: 2026-11-03T15:00:00Z, with nanoseconds so
// that a whole-second edge is not hit by accident.
constexpr platform::Instant kNow{1793718000, 250'000'000};

class TokenRefresh : public ::testing::Test {
 protected:
  TokenState copyRecord() { return testsupport::recordOf(app); }

  // The empty Context gives nothing to cancel the call with; the cancellation test passes its own
  // stop token instead.
  platform::Result<std::string> valid() { return auth::validToken(app, platform::Context{}); }

  // A connected account whose token is due: it expired an hour ago.
  TokenState due() const { return {"old-at", "old-rt", kNow.Seconds - 3600, 77, "Acme"}; }

  // The order of these members matters: app is built from the directory, the fake's URL and the
  // clock, and is destroyed before them. Token requests go to the second origin, the fake.
  TempDir dir;
  FakeServer fake;
  testsupport::ManualClock clock{kNow};
  App app{testConfig(dir), Origins{"http://127.0.0.1:1", fake.url()}, clock};
};

TEST_F(TokenRefresh, AnswersFromMemoryWhileTheTokenHasMoreThan300SecondsOrNoExpiry) {
  // An answer is ready although none should be fetched: a needless refresh would then show as the
  // token "new" as well as in the request count.
  fake.route("", "/authorization/token", reply(200, R"({"access_token":"new"})"));
  const struct {
    const char* name;
    std::int64_t expiresAt;
    std::string refreshToken;
  } cases[] = {
      {"no known expiry", 0, "rt"},
      {"no known expiry, no refresh token", 0, ""},
      {"two weeks left", kNow.Seconds + 14 * kDay, "rt"},
      {"an hour left", kNow.Seconds + 3600, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The braces fill AccessToken, RefreshToken, ExpiresAt, AccountID and AccountName, in that
    // order. An ExpiresAt of 0 stands for an unknown expiry and counts as usable, not as long
    // expired.
    auth::setToken(app, {"stored-at", c.refreshToken, c.expiresAt, 5, "Acme"});
    const auto token = valid();
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(*token, "stored-at");
    EXPECT_EQ(copyRecord().ExpiresAt, c.expiresAt);
  }
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(TokenRefresh, RefreshesAtExactly300SecondsLeftButNotAt301) {
  fake.route("", "/authorization/token",
             reply(200, R"({"access_token":"renewed","expires_in":1209600})"));
  const struct {
    // Seconds from the clock's whole second to the expiry. With 301 the expiry is 1793718301, more
    // than 300 past 1793718000, so the token is kept; with 300 it is 1793718300 and the token is
    // renewed.
    std::int64_t left;
    bool refreshed;
  } cases[] = {{301, false}, {300, true}, {299, true}, {0, true}, {-1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    // The fake keeps its requests from earlier cases, so each case looks at the growth of the
    // count, not at the count itself.
    const std::size_t sent = fake.requests().size();
    auth::setToken(app, {"stored-at", "rt", kNow.Seconds + c.left, 5, "Acme"});
    const auto token = valid();
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(*token, c.refreshed ? "renewed" : "stored-at");
    EXPECT_EQ(fake.requests().size(), sent + (c.refreshed ? 1 : 0));
  }
}

TEST_F(TokenRefresh, ATokenFallsDueWhenTheClockReaches300SecondsLeft) {
  fake.route("", "/authorization/token",
             reply(200, R"({"access_token":"renewed","expires_in":1209600})"));
  auth::setToken(app, {"stored-at", "rt", kNow.Seconds + 301, 5, "Acme"});
  // The whole second counts: 301 s minus a fraction is still more than 300 s.
  clock.set({kNow.Seconds, 999'999'999});
  // On an error value_or yields "failed", which is no token used here, so a failed call shows up
  // as a plain mismatch.
  EXPECT_EQ(valid().value_or("failed"), "stored-at");
  EXPECT_EQ(fake.requests().size(), 0u);

  clock.advance(1);
  EXPECT_EQ(valid().value_or("failed"), "renewed");
  EXPECT_EQ(fake.requests().size(), 1u);
  // The new expiry counts from the second the clock has moved to, without its fraction: 1793718001
  // + 1209600 = 1794927601.
  EXPECT_EQ(copyRecord().ExpiresAt, kNow.Seconds + 1 + 1209600);
}

TEST_F(TokenRefresh, SendsNothingWhileNotConnectedOrWithoutRefreshToken) {
  fake.route("", "/authorization/token", reply(200, R"({"access_token":"new"})"));
  const struct {
    const char* name;
    // The second case is overdue and has a refresh token, yet the missing access token decides: it
    // reports not connected and does not try to renew.
    TokenState stored;
    std::string error;
  } cases[] = {
      {"never connected", {}, kNotConnected},
      {"refresh token but no access token", {"", "rt", 1, 5, "Acme"}, kNotConnected},
      {"due without refresh token", {"at", "", kNow.Seconds + 300, 5, "Acme"}, kNoRefreshToken},
      {"long expired without refresh token", {"at", "", 1, 5, "Acme"}, kNoRefreshToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth::setToken(app, c.stored);
    const auto token = valid();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message, c.error);
    // A refusal must leave the record as it was, including the half-filled ones.
    expectRecord(copyRecord(), c.stored);
  }
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(TokenRefresh, PostsTheFormWithNoHeaderOfOurOwnButItsType) {
  Config cfg = testConfig(dir);
  // Characters that would break a form if sent raw: the space becomes +, & becomes %26, the two
  // bytes of the accented letter %C3%A9, / becomes %2F and = becomes %3D. In the refresh token +
  // becomes %2B, while ~ . _ and - stay as they are.
  cfg.BasecampClientID = "id with space&more";
  cfg.BasecampSecret = "s\xC3\xA9/cret=";
  App custom(cfg, Origins{"http://127.0.0.1:1", fake.url()}, clock);
  fake.route("", "/authorization/token", reply(200, R"({"access_token":"new"})"));
  auth::setToken(custom, {"at", "r+t~1._-", 1, 5, "Acme"});
  ASSERT_TRUE(auth::validToken(custom, platform::Context{}));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Target, "/authorization/token");
  // Compared as one string, so the order of the fields is fixed as well as their encoding.
  EXPECT_EQ(r.Body,
            "client_id=id+with+space%26more&client_secret=s%C3%A9%2Fcret%3D&"
            "refresh_token=r%2Bt~1._-&type=refresh");
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.headerCount("Content-Type"), 1u);
  EXPECT_EQ(r.headerCount("Authorization"), 0u);
  EXPECT_EQ(r.headerCount("Accept"), 0u);
  // Not the configured Basecamp user agent: the client's own default.
  EXPECT_EQ(r.header("User-Agent"), std::string(kDefaultUserAgent));
}

TEST_F(TokenRefresh, StoresTheRenewedRecordAndReturnsItsToken) {
  // Already past, so the call must refresh, and different from any expiry the replies can produce,
  // so a kept value is recognisable.
  const std::int64_t oldExpiry = kNow.Seconds - 10;
  const struct {
    const char* name;
    std::string body;
    std::string accessToken;
    std::string refreshToken;
    std::optional<std::int64_t> expiresIn;  // nullopt: ExpiresAt stays as it was
  } cases[] = {
      {"new refresh token",
       R"({"access_token":"at-2","token_type":"Bearer","expires_in":1209600,"refresh_token":"rt-2"})",
       "at-2", "rt-2", 1209600},
      {"no refresh token", R"({"access_token":"at-2","expires_in":1209600})", "at-2", "old-rt",
       1209600},
      {"empty refresh token", R"({"access_token":"at-2","refresh_token":"","expires_in":60})",
       "at-2", "old-rt", 60},
      {"no expiry", R"({"access_token":"at-2","refresh_token":"rt-2"})", "at-2", "rt-2",
       std::nullopt},
      {"zero expiry", R"({"access_token":"at-2","expires_in":0})", "at-2", "old-rt", std::nullopt},
      {"negative expiry", R"({"access_token":"at-2","expires_in":-5})", "at-2", "old-rt",
       std::nullopt},
      {"data after the value", R"({"access_token":"at-2","expires_in":100} trailing {)", "at-2",
       "old-rt", 100},
      {"keys in other letter case", R"({"ACCESS_TOKEN":"at-2","Expires_In":100})", "at-2", "old-rt",
       100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.route("", "/authorization/token", reply(200, c.body));
    // Stored anew for each case: the previous one replaced the tokens, and the cases without a
    // refresh token expect "old-rt" to survive.
    auth::setToken(app, {"old-at", "old-rt", oldExpiry, 77, "Acme"});
    const auto token = valid();
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(*token, c.accessToken);
    const TokenState stored = copyRecord();
    EXPECT_EQ(stored.AccessToken, c.accessToken);
    EXPECT_EQ(stored.RefreshToken, c.refreshToken);
    // An expires_in of 60 gives 1793718060, which is due again at once, yet the fetched token is
    // still returned. Missing, zero or negative values leave 1793717990.
    EXPECT_EQ(stored.ExpiresAt, c.expiresIn ? kNow.Seconds + *c.expiresIn : oldExpiry);
    EXPECT_EQ(stored.AccountID, 77);
    EXPECT_EQ(stored.AccountName, "Acme");
    // The file must hold exactly the encoding of the record in memory, so the kept fields are
    // saved along with the renewed ones.
    EXPECT_EQ(readFile(dir.file("token.json")), auth::encodeTokenFile(stored));
  }
}

TEST_F(TokenRefresh, AReplyWithoutExpiryLeavesTheTokenDueSoTheNextCallRefreshesAgain) {
  fake.route("", "/authorization/token", reply(200, R"({"access_token":"at-2"})"));
  auth::setToken(app, due());
  ASSERT_EQ(valid().value_or("failed"), "at-2");
  ASSERT_EQ(valid().value_or("failed"), "at-2");
  // The stored expiry, kNow.Seconds - 3600, is moved by neither reply, so each call costs one
  // request.
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(TokenRefresh, ARefreshedTokenThatCannotBeSavedServesAndIsLoggedWithoutTheToken) {
  fake.route("", "/authorization/token",
             reply(200, R"({"access_token":"fresh-at","refresh_token":"fresh-rt"})"));
  // Has to come before the directory is made below, because storing the record writes the file
  // that the test later expects unchanged.
  auth::setToken(app, due());
  // The temporary name taken by a directory, which a save never removes.
  const std::string path = dir.file("token.json");
  const auto fileBefore = readFile(path);
  ASSERT_TRUE(fileBefore);
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
  // Capturing starts after the setup, so the single line expected below belongs to the refresh.
  const testsupport::LogCapture log;
  ASSERT_EQ(valid().value_or("failed"), "fresh-at");
  EXPECT_EQ(copyRecord().RefreshToken, "fresh-rt");
  // Memory and disk now differ: the new pair serves from memory while the file still holds the old
  // one, whole, because the save failed at the temporary name.
  EXPECT_EQ(readFile(path), fileBefore);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "could not save the token to " + path + ": open " + path + ".tmp: Is a directory");
}

TEST_F(TokenRefresh, FailuresReturnTheirTextAndStoreNothing) {
  const struct {
    const char* name;
    FakeReply answer;
    // Two forms: a status other than 200, or a reply that parses but has no access token, gives
    // "refresh failed: " and the raw body; a 200 that does not parse gives the parser's own text
    // without that prefix. A body of null parses, so it takes the first form.
    std::string error;
  } cases[] = {
      {"401 with an empty body", reply(401), "refresh failed: "},
      {"400 authorization expired", reply(400, R"({"error":"authorization_expired"})"),
       R"(refresh failed: {"error":"authorization_expired"})"},
      {"401 unknown identity", reply(401, "Unknown Basecamp ID."),
       "refresh failed: Unknown Basecamp ID."},
      {"500 with a page", reply(500, "<h1>Oops</h1>\n"), "refresh failed: <h1>Oops</h1>\n"},
      {"200 not JSON", reply(200, "ok"), "invalid character 'o' at offset 0: syntax error"},
      {"200 empty", reply(200), "unexpected end of JSON input"},
      {"200 wrong member type", reply(200, R"({"access_token":"x","expires_in":"soon"})"),
       "json: cannot unmarshal string into field TokenReply.expires_in of type int64"},
      {"200 without access token", reply(200, R"({"token_type":"Bearer","expires_in":1209600})"),
       R"(refresh failed: {"token_type":"Bearer","expires_in":1209600})"},
      {"200 with an empty access token", reply(200, R"({"access_token":"","refresh_token":"r"})"),
       R"(refresh failed: {"access_token":"","refresh_token":"r"})"},
      {"200 null", reply(200, "null"), "refresh failed: null"},
  };
  const TokenState stored = due();
  // Stored once for the whole table: a failure must leave the record intact and still due, so each
  // later case depends on the earlier ones having changed nothing.
  auth::setToken(app, stored);
  const auto fileBefore = readFile(dir.file("token.json"));
  ASSERT_TRUE(fileBefore);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.route("", "/authorization/token", c.answer);
    const auto token = valid();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message, c.error);
    expectRecord(copyRecord(), stored);
    EXPECT_EQ(readFile(dir.file("token.json")), fileBefore);
  }
}

TEST_F(TokenRefresh, ATransportFailureReturnsTheClientsErrorUnchanged) {
  App unreachable(testConfig(dir), Origins{"http://127.0.0.1:1", "http://127.0.0.1:1"}, clock);
  const TokenState stored = due();
  auth::setToken(unreachable, stored);
  platform::HttpRequest same;
  same.method = "POST";
  same.url = "http://127.0.0.1:1/authorization/token";
  same.body = "x";
  // The same client sends to the same address to obtain the expected text, since the system's part
  // of it can vary. The body may differ because the error quotes just the method and the URL.
  const auto expected = unreachable.http.send(same, platform::Context{});
  ASSERT_FALSE(expected);

  const auto token = auth::validToken(unreachable, platform::Context{});
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, expected.error().message);
  EXPECT_TRUE(
      token.error().message.starts_with(R"(Post "http://127.0.0.1:1/authorization/token": )"))
      << token.error().message;
  expectRecord(unreachable.tok, stored);
}

TEST_F(TokenRefresh, ACancelledRequestAbandonsTheRefresh) {
  FakeReply slow = reply(200, R"({"access_token":"too-late"})");
  // Far longer than the test should run, so a call that ignored the cancellation would come back
  // late with "too-late".
  slow.Delay = 20s;
  fake.route("", "/authorization/token", slow);
  const TokenState stored = due();
  auth::setToken(app, stored);

  std::stop_source stop;
  std::thread canceller([&] {
    // Cancel once the request is at the fake, as a client hanging up mid-refresh would.
    for (int i = 0; i < 5000 && fake.requests().empty(); ++i) std::this_thread::sleep_for(1ms);
    // Reached even if no request arrives, after 5000 waits of at least 1 ms, so the thread cannot
    // wait forever.
    stop.request_stop();
  });
  const auto token = auth::validToken(app, platform::Context{stop.get_token()});
  // Joined before the first ASSERT: a failed ASSERT leaves the function, and destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message,
            "Post \"" + fake.url() + "/authorization/token\": request canceled");
  // The fake must see the connection dropped, which shows that the request was given up and not
  // left running behind the returned error.
  EXPECT_TRUE(fake.waitForDropped(1, 5s));
  expectRecord(copyRecord(), stored);
}

TEST_F(TokenRefresh, WorksAgainstLaunchpadWhateverItSaysAboutTheRefreshToken) {
  // The client ID and secret match testConfig.
  testsupport::FakeLaunchpad launchpad({"client-1", "secret-1", "http://127.0.0.1:3100/cb"});
  App connected(testConfig(dir), Origins{"http://127.0.0.1:1", launchpad.url()}, clock);
  const struct {
    const char* name;
    testsupport::RefreshTokenAnswer answer;
    // Whether the stored refresh token equals the issued one afterwards; it does both when the
    // reply repeats it and when the reply leaves it out.
    bool keepsOld;
  } cases[] = {
      {"a new one", testsupport::RefreshTokenAnswer::kNew, false},
      {"the same one", testsupport::RefreshTokenAnswer::kSame, true},
      {"none", testsupport::RefreshTokenAnswer::kOmitted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launchpad.setRefreshTokenAnswer(c.answer);
    const auto issued = launchpad.issueTokens();
    auth::setToken(connected, {issued.AccessToken, issued.RefreshToken, 1, 5, "Acme"});
    const auto token = auth::validToken(connected, platform::Context{});
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_NE(*token, issued.AccessToken);
    EXPECT_EQ(connected.tok.AccessToken, *token);
    EXPECT_EQ(connected.tok.RefreshToken == issued.RefreshToken, c.keepsOld);
    EXPECT_FALSE(connected.tok.RefreshToken.empty());
    EXPECT_EQ(connected.tok.ExpiresAt, kNow.Seconds + testsupport::kLaunchpadExpiresIn);
  }
}

TEST_F(TokenRefresh, ConcurrentCallersOnADueTokenEachGetAnIssuedTokenAndTheFileStaysWhole) {
  std::mutex issuedMu;
  std::set<std::string> issued;
  // Atomic because the handler can run on several connection threads at once; each reply gets its
  // own number.
  std::atomic<int> serial = 0;
  fake.route("", "/authorization/token", [&](const RecordedRequest&) {
    const std::string token = "at-" + std::to_string(++serial);
    {
      const std::lock_guard lock(issuedMu);
      issued.insert(token);
    }
    // Both tokens carry the same serial, such as at-7 with rt-at-7, so a record mixed from two
    // replies can be detected.
    FakeReply r = reply(200, R"({"access_token":")" + token + R"(","refresh_token":"rt-)" + token +
                                 R"(","expires_in":1209600})");
    r.Delay = 20ms;  // keeps the refreshes overlapping
    return r;
  });
  auth::setToken(app, due());

  constexpr int kThreads = 16;
  // Sized before the threads start and not resized, so each thread writes its own slot without a
  // lock. The optional marks a slot that was never filled.
  std::vector<std::optional<platform::Result<std::string>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, t] { results[t] = valid(); });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> issuedCopy;
  {
    // The fake's connection threads wrote it; joining the callers does not order those writes.
    const std::lock_guard lock(issuedMu);
    issuedCopy = issued;
  }

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(results[t]);
    // The first star opens the optional and the second, below, the Result: a slot can be filled
    // and still hold an error.
    ASSERT_TRUE(*results[t]) << results[t]->error().message;
    EXPECT_TRUE(issuedCopy.contains(**results[t])) << **results[t];
  }
  // A separate App loads the record from disk, so these checks see what was saved and not what the
  // first App remembers. How many refreshes were sent is left open.
  App reader(testConfig(dir), Origins{"http://127.0.0.1:1", fake.url()});
  ASSERT_TRUE(auth::loadToken(reader));
  EXPECT_TRUE(issuedCopy.contains(reader.tok.AccessToken)) << reader.tok.AccessToken;
  EXPECT_EQ(reader.tok.RefreshToken, "rt-" + reader.tok.AccessToken);
  EXPECT_EQ(reader.tok.AccountID, 77);
  // The last save and the last change in memory must come from the same refresh; if they were
  // ordered differently, the file would hold another caller's pair.
  EXPECT_EQ(readFile(dir.file("token.json")), auth::encodeTokenFile(copyRecord()));
}

}  // namespace
