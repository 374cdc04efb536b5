/*
 * Drives the HTTP client against servers that run inside the test process: one that records
 * requests and gives routed answers, and one that sends raw bytes where the exact response text
 * matters. A typical test registers a route, sends a request and compares both the answer and what
 * the server recorded. Failures come in two forms: no response at all, with a message that quotes
 * the method and the first URL, or a response whose bodyError says why its body is incomplete. The
 * later tests also count connections, descriptors and CPU time; the descriptor counts take in both
 * ends, because client and server share the process.
 */
#include "platform/http_client.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <ranges>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include "platform/ascii.hpp"
#include "support/fake_server.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::HttpClient;
using platform::HttpRequest;
using testsupport::FakeReply;
using testsupport::FakeServer;
using testsupport::RawServer;
using testsupport::RecordedRequest;
using testsupport::reply;

constexpr const char* kAgent = "Quillmere-Test (tests@example.com)";

HttpRequest get(std::string url, testsupport::HeaderFields headers = {}) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

FakeReply delayed(FakeReply r, std::chrono::milliseconds delay) {
  r.Delay = delay;
  return r;
}

// Lower case makes names comparable whatever their spelling, and the set sorts them, so expected
// lists have to be alphabetical. Repeated fields collapse into one name, which is why headerCount
// is asked where repeats matter.
std::set<std::string> lowerCaseNames(const RecordedRequest& request) {
  std::set<std::string> names;
  for (const auto& name : request.Headers | std::views::keys) {
    names.insert(platform::ascii::lowered(name));
  }
  return names;
}

// The framework builds a new fixture for each test, so request and connection counts start at
// zero. The client is declared last and so destroyed first, while the server it talked to still
// exists.
class HttpClientTest : public ::testing::Test {
 protected:
  FakeServer fake;
  HttpClient client{kAgent};
};

TEST_F(HttpClientTest, SendsTheCallersHeadersAndNoneOfItsOwnBesidesHostAndEncoding) {
  fake.route("GET", "/projects.json", reply(200, "[]"));
  auto response = client.send(
      get(fake.url() + "/projects.json?page=2", {{"Authorization", "Bearer tok-123"},
                                                 {"User-Agent", "Quillmere (ops@example.com)"},
                                                 {"Accept", "application/json"}}),
      {});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "[]");

  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].Method, "GET");
  EXPECT_EQ(seen[0].Target, "/projects.json?page=2");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(seen[0].header("User-Agent"), "Quillmere (ops@example.com)");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].headerCount("User-Agent"), 1U);
  // The full set of names, so that a header the client adds unasked fails the test;
  // accept-encoding and host are the two the caller did not give.
  EXPECT_THAT(
      lowerCaseNames(seen[0]),
      ::testing::ElementsAre("accept", "accept-encoding", "authorization", "host", "user-agent"));
}

TEST_F(HttpClientTest, SendsTheDefaultUserAgentOnlyWhenTheCallerSetsNone) {
  fake.route("GET", "/x", reply(200));
  struct Case {
    const char* name;
    testsupport::HeaderFields headers;
    const char* expected;
  };
  // Header names are compared without regard to case: the third row must not get the default added
  // beside its own value, and in the fourth the later spelling replaces the earlier.
  const Case cases[] = {
      {"no User-Agent given", {}, kAgent},
      {"caller's User-Agent", {{"User-Agent", "Caller/1.0"}}, "Caller/1.0"},
      {"name in lower case", {{"user-agent", "lower/2.0"}}, "lower/2.0"},
      {"later value of a name wins", {{"User-Agent", "first"}, {"USER-AGENT", "second"}}, "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's record grows over the loop, so each case measures from its own start.
    const auto before = fake.requests().size();
    auto response = client.send(get(fake.url() + "/x", c.headers), {});
    ASSERT_TRUE(response) << response.error().message;
    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().header("User-Agent"), c.expected);
    EXPECT_EQ(seen.back().headerCount("User-Agent"), 1U);
  }
}

TEST_F(HttpClientTest, PostsABodyWithoutExpectOrAccept) {
  fake.route("POST", "/authorization/token",
             reply(200, R"({"access_token":"a"})", {{"Content-Type", "application/json"}}));
  // The second body is 2 << 20 = 2,097,152 letters plus two quotes, past the size at which curl
  // would add an Expect header and hold the body back for an answer.
  const struct {
    const char* name;
    const char* contentType;
    std::string body;
  } cases[] = {
      {"form", "application/x-www-form-urlencoded",
       "client_id=id&client_secret=s%26t&refresh_token=r+t&type=refresh"},
      // curl asks for "100 Continue" by itself from 1 MiB on. (The fake takes forms only up to
      // 8 KiB.)
      {"large body", "application/json", "\"" + std::string(2 << 20, 'c') + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.method = "POST";
    request.url = fake.url() + "/authorization/token";
    request.headers = {{"Content-Type", c.contentType}};
    request.body = c.body;
    const auto before = fake.requests().size();
    auto response = client.send(request, {});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->statusText, "200 OK");
    EXPECT_EQ(response->body, R"({"access_token":"a"})");

    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().Method, "POST");
    EXPECT_EQ(seen.back().Body, c.body);
    EXPECT_EQ(seen.back().header("Content-Type"), c.contentType);
    EXPECT_EQ(seen.back().header("User-Agent"), kAgent);
    // Neither expect nor accept may appear; libcurl adds both by itself unless told not to.
    EXPECT_THAT(lowerCaseNames(seen.back()),
                ::testing::ElementsAre("accept-encoding", "content-length", "content-type", "host",
                                       "user-agent"));
  }
}

TEST_F(HttpClientTest, PostWithoutContentTypeSendsNone) {
  fake.route("POST", "/p", reply(200));
  HttpRequest request;
  request.method = "POST";
  request.url = fake.url() + "/p";
  request.body = "a=b";
  ASSERT_TRUE(client.send(request, {}));
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1U);
  // libcurl labels a POST body as a URL-encoded form by default; a caller who names no type must
  // not have one made up.
  EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(seen[0].Body, "a=b");
}

TEST_F(HttpClientTest, StatusTextCarriesTheReasonPhrase) {
  const struct {
    int status;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fake.route("GET", "/status", reply(c.status, "b"));
    auto response = client.send(get(fake.url() + "/status"), {});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->statusText, c.text);
    EXPECT_EQ(response->body, "b");
  }
}

TEST(HttpClientRawTest, StatusTextTakesTheLinesReasonOrElseTheStandardPhrase) {
  // One blank ends the code, and what follows it is kept as it stands, even when empty or with
  // extra blanks. With no blank after the code the standard phrase is used, so a bare 404 becomes
  // 404 Not Found, while 599 has no such phrase and stays a number.
  const struct {
    const char* statusLine;
    int status;
    const char* text;
  } cases[] = {
      {"HTTP/1.1 299 Fine By Me", 299, "299 Fine By Me"},
      {"HTTP/1.1 404 Gone Fishing", 404, "404 Gone Fishing"},
      {"HTTP/1.1 404", 404, "404 Not Found"},
      {"HTTP/1.1 503 ", 503, "503 "},
      {"HTTP/1.1 404  Two Blanks ", 404, "404  Two Blanks "},
      {"HTTP/1.0 200 OK", 200, "200 OK"},
      {"HTTP/1.1 599", 599, "599"},
  };
  HttpClient client(kAgent);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine);
    RawServer raw(std::string(c.statusLine) +
                  "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
    auto response = client.send(get(raw.url() + "/"), {});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->statusText, c.text);
    EXPECT_EQ(response->body, "body");
    EXPECT_FALSE(response->bodyError);
  }
}

TEST_F(HttpClientTest, LinkIsTheFirstLinkHeaderOfTheFinalResponse) {
  {
    // Raw bytes: the fake server's header map need not keep two fields of one name in order.
    RawServer raw(
        "HTTP/1.1 200 OK\r\nLink: <https://a/p2>; rel=\"next\"\r\nLink: <https://b/p3>\r\n"
        "Content-Length: 2\r\nConnection: close\r\n\r\n[]");
    auto response = client.send(get(raw.url() + "/list"), {});
    ASSERT_TRUE(response) << response.error().message;
    // The second Link is neither joined on nor taken in place of the first.
    EXPECT_EQ(response->link, "<https://a/p2>; rel=\"next\"");
  }
  const struct {
    const char* name;
    testsupport::HeaderFields headers;
    const char* expected;
  } cases[] = {
      {"lower-case name",
       {{"link", "<https://a/p2>; rel=\"next\""}},
       "<https://a/p2>; rel=\"next\""},
      {"none", {{"X-Total-Count", "3"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.route("GET", "/list", reply(200, "[]", c.headers));
    auto response = client.send(get(fake.url() + "/list"), {});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->link, c.expected);
  }

  // A redirect's own Link must not leak into the answer it leads to.
  fake.route("GET", "/moved", reply(302, "", {{"Location", "/list"}, {"Link", "<https://x>"}}));
  // The last loop pass left /list without a Link header, so an empty link here proves that the
  // redirect's value was dropped.
  auto response = client.send(get(fake.url() + "/moved"), {});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->link, "");
}

TEST_F(HttpClientTest, BodyStopsSilentlyAtTheCapForItsKindOfStatus) {
  std::string big(10'000, 'x');
  // A repeating alphabet instead of one letter, so a body that kept the wrong stretch of bytes
  // would usually show in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // Each row sets the cap that should not apply to a value that would give a different length: a
  // 200 with caps 8192 and 100 gives 8192 bytes, and a 404 with the caps swapped gives 8192 as
  // well. A cap equal to the size loses nothing, and zero gives an empty body.
  const struct {
    const char* name;
    int status;
    std::size_t successLimit;
    std::size_t errorLimit;
    std::size_t expected;
  } cases[] = {
      {"2xx over its cap", 200, 8192, 100, 8192},
      {"error over its cap", 404, 100, 8192, 8192},
      {"2xx under the other cap", 200, 20'971'520, 100, 10'000},
      {"error under the other cap", 404, 100, 20'971'520, 10'000},
      {"cap equal to the size", 200, 10'000, 0, 10'000},
      {"cap of zero", 500, 10'000, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.route("GET", "/big", reply(c.status, big));
    HttpRequest request = get(fake.url() + "/big");
    request.successBodyLimit = c.successLimit;
    request.errorBodyLimit = c.errorLimit;
    auto response = client.send(request, {});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, big.substr(0, c.expected));
    // Reaching the cap is no error, so the caller gets no sign of the cut. The streamed message is
    // evaluated only when the check fails, that is, when bodyError holds a value.
    EXPECT_FALSE(response->bodyError) << response->bodyError->message;
  }
}

TEST_F(HttpClientTest, DecodesAGzipAnswer) {
  const std::string text = R"([{"id":1,"name":"Ünïcode — project"}])";
  fake.route("GET", "/gz",
             reply(200, testsupport::gzipCompress(text),
                   {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}));
  auto response = client.send(get(fake.url() + "/gz"), {});
  ASSERT_TRUE(response) << response.error().message;
  // The caller gets the expanded text though it asked for no encoding: the client offers gzip
  // itself and undoes it.
  EXPECT_EQ(response->body, text);
  ASSERT_EQ(fake.requests().size(), 1U);
  EXPECT_THAT(fake.requests()[0].header("Accept-Encoding").value_or(""),
              ::testing::HasSubstr("gzip"));
}

TEST_F(HttpClientTest, FollowsRedirectsAndKeepsAuthorizationOnTheSameOrigin) {
  fake.route("GET", "/old", reply(301, "", {{"Location", "/new?x=1"}}));
  fake.route("GET", "/new", reply(200, "moved here"));
  auto response = client.send(get(fake.url() + "/old", {{"Authorization", "Bearer t"}}), {});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->statusText, "200 OK");
  EXPECT_EQ(response->body, "moved here");
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[1].Target, "/new?x=1");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer t");
}

TEST_F(HttpClientTest, RedirectToAnotherPortDropsAuthorization) {
  // The two servers differ in the port, which is enough to make another origin: the credentials
  // stay behind while Accept and the User-Agent go along.
  FakeServer other;
  other.route("GET", "/landing", reply(200, "elsewhere"));
  fake.route("GET", "/away", reply(302, "", {{"Location", other.url() + "/landing"}}));
  auto response = client.send(
      get(fake.url() + "/away", {{"Authorization", "Bearer secret"}, {"Accept", "text/plain"}}),
      {});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "elsewhere");
  const auto landed = other.requests();
  ASSERT_EQ(landed.size(), 1U);
  EXPECT_EQ(landed[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(landed[0].header("Accept"), "text/plain");
  EXPECT_EQ(landed[0].header("User-Agent"), kAgent);
}

TEST_F(HttpClientTest, StopsAfterTenRedirects) {
  fake.route("GET", "/loop", reply(302, "", {{"Location", "/loop"}}));
  auto response = client.send(get(fake.url() + "/loop"), {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message,
            "Get \"" + fake.url() + "/loop\": Maximum (10) redirects followed");
  // The first request plus ten followed redirects; the eleventh Location is not followed.
  EXPECT_EQ(fake.requests().size(), 11U);
}

TEST_F(HttpClientTest, SequentialRequestsShareOneConnection) {
  // An empty method stands for any, so the GETs and the POST below share this route.
  fake.route("", "/a", reply(200, "a"));
  ASSERT_TRUE(client.send(get(fake.url() + "/a"), {}));
  ASSERT_TRUE(client.send(get(fake.url() + "/a?again"), {}));
  HttpRequest post = get(fake.url() + "/a");
  post.method = "POST";
  post.body = "x=1";
  ASSERT_TRUE(client.send(post, {}));
  EXPECT_EQ(fake.requests().size(), 3U);
  EXPECT_EQ(fake.connectionCount(), 1U);
}

TEST_F(HttpClientTest, ConnectionsAreSharedAcrossThreads) {
  // The first request holds one set of handles busy, so the second has to use another; the
  // third then runs on the first set again and must still find the second's connection.
  FakeServer other;
  other.route("GET", "/x", reply(200, "x"));
  // arrived tells the test that the handler runs, release lets the handler answer. A shared_future
  // can be copied along with the handler, which a plain future cannot.
  std::promise<void> arrived;
  std::promise<void> release;
  fake.route("GET", "/hold", [&, gate = release.get_future().share()](const RecordedRequest&) {
    arrived.set_value();
    gate.wait();
    return reply(200, "held");
  });
  struct ReleaseOnExit {
    std::promise<void>& p;
    ~ReleaseOnExit() {
      // On the normal path the test has already called set_value, so this second call throws;
      // letting that out of a destructor would end the process.
      try {
        p.set_value();
      } catch (const std::future_error&) {  // already released
      }
    }
  } guard{release};

  auto held =
      std::async(std::launch::async, [&] { return client.send(get(fake.url() + "/hold"), {}); });
  // Without this wait the two requests might not overlap, and the test would pass without needing
  // a second set of handles.
  arrived.get_future().wait();
  ASSERT_TRUE(client.send(get(other.url() + "/x"), {}));
  release.set_value();
  ASSERT_TRUE(held.get());
  ASSERT_TRUE(client.send(get(other.url() + "/x"), {}));
  EXPECT_EQ(other.requests().size(), 2U);
  EXPECT_EQ(other.connectionCount(), 1U);
}

TEST_F(HttpClientTest, CancellationAbortsAWaitingRequestPromptly) {
  std::promise<void> arrived;
  fake.route("GET", "/slow", [&](const RecordedRequest&) {
    arrived.set_value();
    return delayed(reply(200, "late"), 20s);
  });
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    return client.send(get(fake.url() + "/slow"), Context{stop.get_token()});
  });
  // Cancelling before the server has the request would test the case below instead of a transfer
  // in progress.
  arrived.get_future().wait();
  const auto cancelledAt = std::chrono::steady_clock::now();
  stop.request_stop();
  const auto response = pending.get();
  // The handler's answer is 20 s away, so a return within 1 s comes from the stop request and not
  // from the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 1s);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, "Get \"" + fake.url() + "/slow\": request canceled");
  // The client must also have closed its end, not just stopped waiting for it.
  EXPECT_TRUE(fake.waitForDropped(1, 5s));
}

TEST_F(HttpClientTest, AlreadyCancelledContextSendsNothing) {
  fake.route("GET", "/x", reply(200));
  std::stop_source stop;
  stop.request_stop();
  const auto response = client.send(get(fake.url() + "/x"), Context{stop.get_token()});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, "Get \"" + fake.url() + "/x\": request canceled");
  EXPECT_TRUE(fake.requests().empty());
}

TEST(HttpClientLimitTest, TimeLimitCoversTheWholeRequest) {
  FakeServer fake;
  HttpClient client(kAgent, 300ms);
  fake.route("GET", "/slow", delayed(reply(200, "late"), 20s));
  const auto started = std::chrono::steady_clock::now();
  const auto response = client.send(get(fake.url() + "/slow"), {});
  // A loose bound: far above the 300 ms limit to allow for a loaded machine, yet well below the 20
  // s delay.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message,
            "Get \"" + fake.url() + "/slow\": request timed out after 300ms");
  EXPECT_TRUE(fake.waitForDropped(1, 5s));
}

TEST(HttpClientLimitTest, TimeLimitCountsEveryRedirectHop) {
  FakeServer fake;
  HttpClient client(kAgent, 1s);
  // Each hop stays well inside the limit; together they exceed it.
  for (int hop = 0; hop < 4; ++hop) {
    // Four hops of 400 ms make 1.6 s. The 1 s limit runs out during the third, between 0.8 and 1.2
    // s; a limit restarted at each hop would not fire, and the answer from /hop4 would come back.
    fake.route("GET", "/hop" + std::to_string(hop),
               delayed(reply(302, "", {{"Location", "/hop" + std::to_string(hop + 1)}}), 400ms));
  }
  fake.route("GET", "/hop4", reply(200, "end"));
  const auto response = client.send(get(fake.url() + "/hop0"), {});
  ASSERT_FALSE(response);
  // The message names the URL the caller gave, not the hop that was under way.
  EXPECT_EQ(response.error().message,
            "Get \"" + fake.url() + "/hop0\": request timed out after 1s");
}

TEST(HttpClientFailureTest, RefusedConnectionNamesTheAddressAndTheReason) {
  // A bound socket that does not listen refuses every connection for as long as it is held.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  // The port stays zero, so bind picks a free one, and getsockname reads back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  HttpClient client(kAgent);
  const std::string url = "http://127.0.0.1:" + port + "/x";
  const auto response = client.send(get(url), {});
  ::close(holder);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, "Get \"" + url + "\": Failed to connect to 127.0.0.1 port " +
                                          port + ": Connection refused");
}

TEST(HttpClientFailureTest, RequestsThatCannotBeSentFailBeforeAnythingGoesOut) {
  FakeServer fake;
  HttpClient client(kAgent);
  const std::string base = fake.url();
  struct Case {
    const char* name;
    HttpRequest request;
    std::string expected;
  };
  const auto with = [&](std::string method, std::string url, testsupport::HeaderFields headers) {
    HttpRequest r = get(std::move(url), std::move(headers));
    r.method = std::move(method);
    return r;
  };
  // The rows with base use a server that would answer, so its empty record at the end proves that
  // the check came before sending. Control characters appear escaped in the messages. The method
  // is written with its first letter kept and the rest in lower case, so GE T becomes Ge t. The
  // delete character's literal is split in two because \x7f followed directly by a would be read
  // as one longer hex number.
  const Case cases[] = {
      {"no scheme", get("example.com/x"),
       "Get \"example.com/x\": unsupported protocol scheme \"\""},
      {"host and port without scheme", get("localhost:3100/x"),
       "Get \"localhost:3100/x\": unsupported protocol scheme \"localhost\""},
      {"relative reference", get("/buckets/1/todos.json?page=2"),
       "Get \"/buckets/1/todos.json?page=2\": unsupported protocol scheme \"\""},
      {"empty", get(""), "Get \"\": unsupported protocol scheme \"\""},
      {"no host", get("http://"), "Get \"http://\": invalid URL: No host part in the URL"},
      {"other scheme", get("ftp://127.0.0.1/x"),
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"blank in the host", get("http://exa mple.com/"),
       "Get \"http://exa mple.com/\": invalid URL: Bad hostname"},
      {"line break in the URL", get(base + "/x\r\nX-Evil: 1"),
       "Get \"" + base + "/x\\r\\nX-Evil: 1\": invalid URL: Bad path"},
      {"blank in the query", get("http://h/x?a b"),
       "Get \"http://h/x?a b\": invalid URL: Bad query"},
      {"tab in the fragment", get("http://h/x?a#b\tc"),
       "Get \"http://h/x?a#b\\tc\": invalid URL: Bad fragment"},
      {"blank in the user", get("http://us er@h/"),
       "Get \"http://us er@h/\": invalid URL: Bad user"},
      {"delete in the host",
       get("http://ex\x7f"
           "a.com/"),
       "Get \"http://ex\\x7fa.com/\": invalid URL: Bad hostname"},
      {"line break in a value", get(base + "/x", {{"X-Note", "a\r\nX-Evil: 1"}}),
       "Get \"" + base + "/x\": invalid header field value for \"X-Note\""},
      {"blank in a name", get(base + "/x", {{"Bad Name", "v"}}),
       "Get \"" + base + "/x\": invalid header field name \"Bad Name\""},
      {"empty name", get(base + "/x", {{"", "v"}}),
       "Get \"" + base + "/x\": invalid header field name \"\""},
      {"method with a blank", with("GE T", base + "/x", {}),
       "Ge t \"" + base + "/x\": invalid method \"GE T\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = client.send(c.request, {});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, c.expected);
  }
  EXPECT_TRUE(fake.requests().empty());
  // Not even a connection may be opened, so the request has to be checked before the client
  // connects.
  EXPECT_EQ(fake.connectionCount(), 0U);
}

TEST_F(HttpClientTest, BodyBrokenMidTransferKeepsWhatArrived) {
  // The lambda is called at once, so the route gets a finished reply that promises 100 bytes and
  // stops after 7. That leaves the 93 bytes named in the message.
  fake.route("GET", "/cut", [] {
    auto r = reply(404, std::string(100, 'z'));
    r.CutAfter = 7;
    return r;
  }());
  const auto response = client.send(get(fake.url() + "/cut"), {});
  // Status and headers had arrived, so this counts as a response; the break is reported in
  // bodyError beside the seven bytes received.
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->statusText, "404 Not Found");
  EXPECT_EQ(response->body, "zzzzzzz");
  ASSERT_TRUE(response->bodyError);
  EXPECT_EQ(response->bodyError->message,
            "Get \"" + fake.url() + "/cut\": transfer closed with 93 bytes remaining to read");
}

TEST_F(HttpClientTest, ManyThreadsAtOnceEachGetTheirOwnAnswer) {
  // The answer repeats the target in body and Link, so an answer handed to the wrong thread is
  // noticed in either.
  fake.route("GET", "/echo", [](const RecordedRequest& r) {
    return reply(200, r.Target, {{"Link", "<" + r.Target + ">"}});
  });
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  // A list per thread, so that no lock is needed; the block below joins the threads before the
  // lists are read.
  std::vector<std::vector<std::string>> problems(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string target = "/echo?t=" + std::to_string(t) + "&i=" + std::to_string(i);
          const auto response = client.send(get(fake.url() + target), {});
          if (!response) {
            problems[t].push_back(response.error().message);
          } else if (response->body != target || response->link != "<" + target + ">") {
            problems[t].push_back(target + " got " + response->body + " " + response->link);
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_THAT(problems[t], ::testing::IsEmpty());
  }
  EXPECT_EQ(fake.requests().size(), static_cast<std::size_t>(kThreads * kEach));
  // Connections are reused across threads rather than opened per request.
  EXPECT_LE(fake.connectionCount(), static_cast<std::size_t>(kThreads * 2));
}

// Descriptors the process holds now.
std::size_t openDescriptors() {
  // The iterator holds a descriptor of its own on the directory, which is counted too. It adds one
  // to each call alike, so differences between two counts come out right.
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Sends `count` requests for url at once, one thread each; gives the failures' texts.
std::vector<std::string> burst(HttpClient& client, const std::string& url, int count) {
  // Each thread writes its own slot and leaves it empty on success. The vector must not grow while
  // they run, since they hold references into it.
  std::vector<std::string> outcomes(static_cast<std::size_t>(count));
  {
    std::vector<std::jthread> threads;
    threads.reserve(outcomes.size());
    for (auto& outcome : outcomes) {
      threads.emplace_back([&] {
        const auto response = client.send(get(url), {});
        if (!response) {
          outcome = response.error().message;
        } else if (response->status != 200 || response->body != "ok") {
          outcome = response->statusText + " " + response->body;
        }
      });
    }
  }
  std::erase(outcomes, std::string());
  return outcomes;
}

TEST_F(HttpClientTest, AfterABurstOnlyTheIdlePoolStaysOpenAndNothingOnceItIsIdle) {
  fake.route("GET", "/slow", delayed(reply(200, "ok"), 300ms));
  const struct {
    const char* name;
    std::chrono::milliseconds idleTime;
    std::size_t kept;
  } cases[] = {
      // Eight kept connections, counted at both ends, and the transfer thread's wake-up pair.
      {"within the idle time", 60s, 8 * 2 + 2},
      {"after the idle time", 200ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the client exists, so its whole footprint lies in the difference: 8 x 2 + 2 =
    // 18 descriptors may remain of the up to 400 that 200 calls at once can open.
    const std::size_t before = openDescriptors();
    HttpClient burstClient(kAgent, 30s, c.idleTime);
    EXPECT_THAT(burst(burstClient, fake.url() + "/slow", 200), ::testing::IsEmpty());
    // Polled because the closing need not be done when the last answer is in. The 60 s idle time
    // outlasts the 5 s allowed here, so the first case cannot pass by waiting for the pool to
    // expire.
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= before + c.kept; }, 5s))
        << openDescriptors() - before << " descriptors more than before the burst";
  }
}

TEST_F(HttpClientTest, FourHundredCallsAtOnceFitTheDefaultDescriptorLimit) {
  fake.route("GET", "/slow", delayed(reply(200, "ok"), 500ms));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // The soft limit may not exceed the hard one, hence the minimum. 400 calls with both ends in
  // this process need about 800 descriptors, which fits under 1024 but leaves no room for a second
  // set.
  lowered.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // Both ends of every connection count here, as the service's own inbound sockets would.
  const auto failures = burst(client, fake.url() + "/slow", 400);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_EQ(fake.requests().size(), 400U);
}

TEST_F(HttpClientTest, CallersSideBySideReuseTheirConnections) {
  const int callerCounts[] = {1, 8, 16, 50};
  for (const int callers : callerCounts) {
    SCOPED_TRACE(callers);
    FakeServer upstream;
    // Long enough that every caller's requests overlap with the others'.
    upstream.route("GET", "/slow", delayed(reply(200, "ok"), 20ms));
    // A client and a server for each pass, so connections from a smaller run do not count in a
    // larger one.
    HttpClient shared(kAgent);
    constexpr int kEach = 8;
    std::vector<std::string> failures(static_cast<std::size_t>(callers));
    {
      std::vector<std::jthread> threads;
      for (auto& failure : failures) {
        threads.emplace_back([&] {
          for (int i = 0; i < kEach; ++i) {
            const auto response = shared.send(get(upstream.url() + "/slow"), {});
            if (!response) failure = response.error().message;
          }
        });
      }
    }
    std::erase(failures, std::string());
    EXPECT_THAT(failures, ::testing::IsEmpty());
    // With 50 callers this is 400 requests, for which the next check allows at most 100
    // connections.
    EXPECT_EQ(upstream.requests().size(), static_cast<std::size_t>(callers * kEach));
    // A connection closed as its request ends would make one per request.
    EXPECT_LE(upstream.connectionCount(), static_cast<std::size_t>(callers * 2))
        << "for " << callers * kEach << " requests";
  }
}

// CPU time the named thread of this process has used, in nanoseconds; 0 when there is none.
std::int64_t threadCPUNanos(std::string_view name) {
  // Linux keeps thread names in comm, cut to 15 characters; http-transfers has 14 and so matches
  // whole. The first thread found with the name is the one measured.
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string found;
    if (!std::getline(comm, found) || found != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    std::int64_t onCPU = 0;
    // The first number in schedstat is the time spent on a CPU, in nanoseconds.
    schedstat >> onCPU;
    return onCPU;
  }
  return 0;
}

std::int64_t callingThreadCPUNanos() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

TEST_F(HttpClientTest, ALargeGzipAnswerIsExpandedOnTheCallersThread) {
  // 20 MiB of JSON that gzip shrinks a thousandfold: expanding it is nearly all the work.
  std::string text = "[";
  while (text.size() < platform::kBodyLimit - 64) text += R"({"id":1,"name":"same"},)";
  // Overwrites the comma after the last record, which JSON does not allow. Each record has 23
  // characters and the loop ends once the text reaches the cap less 64, so it stays at least 42
  // below the cap and is not cut.
  text.back() = ']';
  fake.route("GET", "/big",
             reply(200, testsupport::gzipCompress(text),
                   {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}));
  fake.route("GET", "/warm", reply(200, "ok"));
  // The transfer thread starts, and libcurl loads, on the first request.
  ASSERT_TRUE(client.send(get(fake.url() + "/warm"), {}));

  // The caller's clock is read last here and first below, so the time spent reading /proc is not
  // counted as the caller's.
  const std::int64_t transferBefore = threadCPUNanos("http-transfers");
  const std::int64_t callerBefore = callingThreadCPUNanos();
  const auto response = client.send(get(fake.url() + "/big"), {});
  const std::int64_t caller = callingThreadCPUNanos() - callerBefore;
  const std::int64_t transfer = threadCPUNanos("http-transfers") - transferBefore;

  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, text);
  // CPU time, not wall time: a loaded machine stretches both sides alike.
  EXPECT_LT(transfer * 4, caller) << "transfer thread " << transfer / 1000 << " us, caller "
                                  << caller / 1000 << " us";
}

TEST_F(HttpClientTest, GzipAnswersAreCutAtTheCapAfterDecompressionOrReportTheirDamage) {
  const std::string text(100'000, 'x');
  std::string damaged = testsupport::gzipCompress(text);
  // The fixed gzip header takes ten bytes, so these two lie behind it, and the answer still starts
  // like gzip. XOR with a value other than zero is certain to change a byte.
  damaged[12] = static_cast<char>(damaged[12] ^ 0x55);
  damaged[13] = static_cast<char>(damaged[13] ^ 0x33);
  // The cap counts expanded bytes: 100,000 letters under a cap of 1000 give 1000, though the
  // compressed answer is smaller than that.
  const struct {
    const char* name;
    int status;
    std::string body;
    std::size_t limit;
    std::string expected;
    bool damage;
  } cases[] = {
      {"success under the cap", 200, testsupport::gzipCompress(text), 200'000, text, false},
      {"success over the cap", 200, testsupport::gzipCompress(text), 1000, text.substr(0, 1000),
       false},
      {"error over the cap", 404, testsupport::gzipCompress(text), 8192, text.substr(0, 8192),
       false},
      {"damaged", 200, damaged, 200'000, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.route("GET", "/gz", reply(c.status, c.body, {{"Content-Encoding", "gzip"}}));
    HttpRequest request = get(fake.url() + "/gz");
    request.successBodyLimit = c.limit;
    request.errorBodyLimit = c.limit;
    const auto response = client.send(request, {});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.status);
    if (!c.damage) {
      EXPECT_EQ(response->body, c.expected);
      EXPECT_FALSE(response->bodyError) << response->bodyError->message;
      continue;
    }
    // How much was expanded before the damage was met is not fixed, so the test asks only that the
    // body is incomplete. The end of the message comes from the library and is left open.
    EXPECT_LT(response->body.size(), text.size());
    ASSERT_TRUE(response->bodyError);
    EXPECT_THAT(response->bodyError->message,
                ::testing::StartsWith("Get \"" + fake.url() +
                                      "/gz\": Error while processing content unencoding: "));
  }
}

}  // namespace
