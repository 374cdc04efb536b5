/*
 * Runs the upstream client against a fake Basecamp and a separate token server, and checks both
 * what it returns and which requests arrive. The record types carry JSON field tables, so the same
 * types serve for decoding and for the names in decoding errors. The fixture connects an App to
 * both servers with a clock set by hand. A test then seeds projects or injects scripted replies,
 * calls a getter and compares the result, the error text and the recorded requests. An injected
 * reply can answer several requests, so tables of cases clear the faults before they script the
 * next one.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/refresh.hpp"
#include "support/fake_basecamp.hpp"
#include "support/fake_server.hpp"
#include "support/manual_clock.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"
#include "upstream/client.hpp"

namespace {

struct DockItem {
  std::string Name;
  std::int64_t ID = 0;
  std::string URL;
  // Enabled gives the decoding tests a bool inside a nested record, to be filled with a string by
  // the wrong-type case.
  bool Enabled = false;
};

struct Project {
  std::int64_t ID = 0;
  std::string Name;
  std::string Status;
  std::vector<DockItem> Dock;
};

struct Todoset {
  std::string TodolistsURL;
};

struct TodoList {
  std::int64_t ID = 0;
  std::string Name;
  std::string TodosURL;
};

}  // namespace

// The specialisations must stand in a namespace that encloses platform::json, which the unnamed
// one does not, so it is closed here and opened again below. The name member is what decoding
// errors print before the dot, as in "DockItem.enabled", and the text in field() is the JSON key
// printed after it.
template <>
struct platform::json::Fields<DockItem> {
  static constexpr std::string_view name = "DockItem";
  static constexpr auto list =
      std::tuple{field("name", &DockItem::Name), field("id", &DockItem::ID),
                 field("url", &DockItem::URL), field("enabled", &DockItem::Enabled)};
};

template <>
struct platform::json::Fields<Project> {
  static constexpr std::string_view name = "Project";
  static constexpr auto list =
      std::tuple{field("id", &Project::ID), field("name", &Project::Name),
                 field("status", &Project::Status), field("dock", &Project::Dock)};
};

template <>
struct platform::json::Fields<Todoset> {
  static constexpr std::string_view name = "Todoset";
  static constexpr auto list = std::tuple{field("todolists_url", &Todoset::TodolistsURL)};
};

template <>
struct platform::json::Fields<TodoList> {
  static constexpr std::string_view name = "TodoList";
  static constexpr auto list =
      std::tuple{field("id", &TodoList::ID), field("name", &TodoList::Name),
                 field("todos_url", &TodoList::TodosURL)};
};

namespace {

using namespace std::chrono_literals;
using testsupport::FakeBasecamp;
using testsupport::FakeReply;
using testsupport::FakeServer;
using testsupport::Fault;
using testsupport::reply;
using testsupport::TempDir;

constexpr std::int64_t kAccount = testsupport::kFixtureAccountID;
// Where the service's clock stands: 2026-11-03T15:00:00Z.
constexpr platform::Instant kNow{1793718000, 0};
constexpr const char* kAgent = "Quillmere-Test (upstream-tests@example.com)";
// The path as the server sees it, account included. Tests pass "/projects.json" to getJSON and
// getAll, which put the origin and the account in front; the functions for absolute URLs need the
// full form.
const std::string kProjectsPath = fmt::format("/{}/projects.json", kAccount);

Config testConfig(const std::string& dir) {
  Config c = testsupport::defaultConfig(dir);
  c.UserAgent = kAgent;
  return c;
}

// Builds a scripted answer for one path. Page numbers start at 1, and page 1 is the first request
// of a walk, which carries no page parameter. Tests that script a path without paging pass 0.
Fault onPage(std::string path, int page, FakeReply answer) {
  Fault f;
  f.Path = std::move(path);
  f.Page = page;
  f.Reply = std::move(answer);
  return f;
}

FakeReply withLink(FakeReply r, std::string link) {
  r.Headers.emplace_back("Link", std::move(link));
  return r;
}

// Text that differs at every position, so a cut at the wrong byte shows.
std::string numberedText(std::size_t size) {
  // Each round adds six characters and resize cuts the surplus. For size 10 the loop stops at
  // "00000 00001 ", twelve characters, and the result is "00000 0000".
  std::string text;
  for (int i = 0; text.size() < size; ++i) text += fmt::format("{:05d} ", i);
  text.resize(size);
  return text;
}

std::vector<std::string> namesOf(const std::vector<Project>& projects) {
  std::vector<std::string> names;
  for (const auto& p : projects) names.push_back(p.Name);
  return names;
}

std::vector<std::string> targetsOf(const std::vector<testsupport::RecordedRequest>& requests) {
  std::vector<std::string> targets;
  for (const auto& r : requests) targets.push_back(r.Target);
  return targets;
}

class UpstreamTest : public ::testing::Test {
 protected:
  // The API origin comes first and the token origin second, so refreshes show up on a server of
  // their own. The fake and the App are given the same token, and a test that changes one side has
  // to consider the other.
  UpstreamTest() : app(testConfig(dir.path()), Origins{fake.url(), tokens.url()}, clock) {
    fake.setToken("tok-1");
    connect("tok-1");
  }

  // Replaces the whole token state under the exclusive lock, because requests read it through the
  // same App. An empty access token means not connected. With the defaults the stored token goes
  // out as it is; tests about refreshing pass an expiry close to kNow and a refresh token.
  void connect(std::string access, std::int64_t expiresAt = 0, std::string refresh = {},
               std::int64_t account = kAccount) {
    const std::unique_lock lock(app.mu);
    app.tok = TokenState{std::move(access), std::move(refresh), expiresAt, account, "Kestrel"};
  }

  std::int64_t addProject(std::string name) {
    testsupport::ProjectSeed wanted;
    wanted.Name = std::move(name);
    return fake.addProject(std::move(wanted)).ID;
  }

  // Serves kProjectsPath page by page from `answers`, past the fake's own checks.
  void servePages(const std::vector<FakeReply>& answers) {
    for (std::size_t i = 0; i < answers.size(); ++i) {
      // The index counts from 0 and pages from 1, hence i + 1: answers[0] serves the request
      // without a page parameter, answers[1] the one with page=2.
      fake.inject(onPage(kProjectsPath, static_cast<int>(i + 1), answers[i]));
    }
  }

  // The Link value that names page `page` of kProjectsPath on the fake.
  [[nodiscard]] std::string nextLink(int page) const {
    return fmt::format("<{}{}?page={}>; rel=\"next\"", fake.url(), kProjectsPath, page);
  }

  // The order of these members matters. The App is built from the directory, both servers' URLs
  // and the clock, so they must be declared before it. Destruction runs the other way round, so
  // the App goes while its servers and clock still exist.
  TempDir dir;
  FakeServer tokens;
  FakeBasecamp fake;
  testsupport::ManualClock clock{kNow};
  App app;
  platform::Context ctx;
};

TEST_F(UpstreamTest, SendsTheTokenTheUserAgentAndAcceptOnEveryPageOfAWalk) {
  // One project a page makes three projects take three requests, so the headers are checked on
  // followed links as well as on the first request.
  fake.setPageSizes({1});
  for (const char* name : {"Gamma", "Beta", "Alpha"}) addProject(name);

  std::vector<Project> out;
  const auto walked = upstream::getAll(app, ctx, "/projects.json", out, 5);
  ASSERT_TRUE(walked) << walked.error().message;
  EXPECT_THAT(namesOf(out), ::testing::ElementsAre("Gamma", "Beta", "Alpha"));

  const auto seen = fake.requests();
  EXPECT_THAT(targetsOf(seen), ::testing::ElementsAre(kProjectsPath, kProjectsPath + "?page=2",
                                                      kProjectsPath + "?page=3"));
  for (const auto& request : seen) {
    SCOPED_TRACE(request.Target);
    EXPECT_EQ(request.Method, "GET");
    EXPECT_EQ(request.Body, "");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(request.header("User-Agent"), kAgent);
    EXPECT_EQ(request.header("Accept"), "application/json");
    // The counts catch a header that is sent twice, which reading its value would not show.
    EXPECT_EQ(request.headerCount("Authorization"), 1U);
    EXPECT_EQ(request.headerCount("User-Agent"), 1U);
    EXPECT_EQ(request.headerCount("Accept"), 1U);
  }
}

// Walks the chain a real caller takes: the project's dock holds the to-do set's URL, and the set
// holds the URL of its lists. The later URLs are used just as they were received, and the recorded
// targets show that the account is not put in front of them a second time.
TEST_F(UpstreamTest, FollowsURLsFromRecordsFromProjectToToDoLists) {
  const auto seeded = fake.addProject(testsupport::ProjectSeed{});
  testsupport::TodolistSeed list;
  list.Name = "Launch";
  const auto listID = fake.addTodolist(seeded.TodosetID, list);

  Project project;
  const auto read =
      upstream::getJSON(app, ctx, fmt::format("/projects/{}.json", seeded.ID), project);
  ASSERT_TRUE(read) << read.error().message;
  // Must be an ASSERT: the next lines index Dock[1], which would be out of range in a shorter
  // dock.
  ASSERT_GE(project.Dock.size(), 2U);
  EXPECT_EQ(project.Dock[1].Name, "todoset");
  EXPECT_EQ(project.Dock[1].URL, fmt::format("{}/{}/buckets/{}/todosets/{}.json", fake.url(),
                                             kAccount, seeded.ID, seeded.TodosetID));

  Todoset set;
  const auto setRead = upstream::getAbsolute(app, ctx, project.Dock[1].URL, set);
  ASSERT_TRUE(setRead) << setRead.error().message;
  std::vector<TodoList> lists;
  const auto listsRead = upstream::getAllAbsolute(app, ctx, set.TodolistsURL, lists, 10);
  ASSERT_TRUE(listsRead) << listsRead.error().message;
  ASSERT_EQ(lists.size(), 1U);
  EXPECT_EQ(lists[0].ID, listID);
  EXPECT_EQ(lists[0].Name, "Launch");

  EXPECT_THAT(targetsOf(fake.requests()),
              ::testing::ElementsAre(fmt::format("/{}/projects/{}.json", kAccount, seeded.ID),
                                     fmt::format("/{}/buckets/{}/todosets/{}.json", kAccount,
                                                 seeded.ID, seeded.TodosetID),
                                     fmt::format("/{}/buckets/{}/todosets/{}/todolists.json",
                                                 kAccount, seeded.ID, seeded.TodosetID)));
}

// The 10,000-byte name is longer than the 8192 bytes kept of a record's error body, so a cut
// wrongly applied to successful answers would shorten the name or break the JSON.
TEST_F(UpstreamTest, AnySuccessStatusDecodesAndSuccessBodiesAreNotCut) {
  const std::string longName = numberedText(10'000);
  const std::string record = fmt::format(R"({{"id":7,"name":"{}"}})", longName);
  const struct {
    const char* name;
    FakeReply answer;
    std::string expectedName;
  } cases[] = {
      {"203", reply(203, R"({"id":7,"name":"Seven"})"), "Seven"},
      {"206", reply(206, R"({"id":7,"name":"Seven"})"), "Seven"},
      {"200 with a 10,000-byte name", reply(200, record), longName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearFaults();
    fake.inject(onPage("/7.json", 0, c.answer));
    Project single;
    const auto read = upstream::getAbsolute(app, ctx, fake.url() + "/7.json", single);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(single.ID, 7);
    EXPECT_EQ(single.Name, c.expectedName);

    fake.clearFaults();
    FakeReply page = c.answer;
    // Wrapping the same record in brackets turns it into a one-element page, so both decoding
    // paths are tried with the same status and data.
    page.Body = "[" + page.Body + "]";
    fake.inject(onPage("/7.json", 0, page));
    std::vector<Project> list;
    const auto walked = upstream::getAllAbsolute(app, ctx, fake.url() + "/7.json", list, 5);
    ASSERT_TRUE(walked) << walked.error().message;
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0].Name, c.expectedName);
  }
}

// The message is "Basecamp", the status, the phrase, a colon and the body. The two kinds part on
// long bodies: of 10,000 bytes a record error keeps the first 8192, a page error keeps them all.
// An empty body still leaves the colon and the blank after it.
TEST_F(UpstreamTest, AnswersOutside2xxBecomeBasecampErrorsWithTheStatusAndTheBody) {
  const std::string big = numberedText(10'000);
  const std::string expired = testsupport::expiredTokenReply().Body;
  const std::string proxy = testsupport::serverErrorReply().Body;
  const struct {
    const char* name;
    FakeReply answer;
    std::string recordError;
    std::string pageError;
  } cases[] = {
      {"304 without a body", reply(304),
       "Basecamp 304 Not Modified: ", "Basecamp 304 Not Modified: "},
      {"404 with a 10,000-byte body", reply(404, big),
       "Basecamp 404 Not Found: " + big.substr(0, 8192), "Basecamp 404 Not Found: " + big},
      {"empty 500", reply(500),
       "Basecamp 500 Internal Server Error: ", "Basecamp 500 Internal Server Error: "},
      {"expired token", testsupport::expiredTokenReply(), "Basecamp 401 Unauthorized: " + expired,
       "Basecamp 401 Unauthorized: " + expired},
      {"rate limit", testsupport::rateLimitedReply(7),
       "Basecamp 429 Too Many Requests: ", "Basecamp 429 Too Many Requests: "},
      {"HTML proxy page", testsupport::serverErrorReply(),
       "Basecamp 503 Service Unavailable: " + proxy, "Basecamp 503 Service Unavailable: " + proxy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearFaults();
    fake.inject(onPage(kProjectsPath, 0, c.answer));

    Project single;
    const auto read = upstream::getJSON(app, ctx, "/projects.json", single);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.recordError);

    // The list starts with one marked element to show that a failed walk leaves the caller's
    // vector as it was, neither cleared nor partly filled.
    std::vector<Project> list(1);
    list[0].Name = "untouched";
    const auto walked = upstream::getAll(app, ctx, "/projects.json", list, 5);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().message, c.pageError);
    EXPECT_THAT(namesOf(list), ::testing::ElementsAre("untouched"));
  }
}

// The fake announces the full body but breaks off early. A record with an error status still
// reports what arrived, since a partial body can explain the failure. A page fails with the
// transfer error whatever its status, as does a successful record, whose JSON would be incomplete.
TEST_F(UpstreamTest, ABodyBrokenAfterTheHeadFailsEveryPageButOnlySuccessfulRecords) {
  const std::string body = numberedText(100);
  const std::string url = fake.url() + kProjectsPath;
  const std::string broken =
      fmt::format(R"(Get "{}": transfer closed with 60 bytes remaining to read)", url);
  const struct {
    const char* name;
    int status;
    upstream::Fetch kind;
    std::string error;
  } cases[] = {
      {"record, 200", 200, upstream::Fetch::kRecord, broken},
      {"record, 404: what arrived is the error body", 404, upstream::Fetch::kRecord,
       "Basecamp 404 Not Found: " + body.substr(0, 40)},
      {"page, 200", 200, upstream::Fetch::kPage, broken},
      {"page, 404", 404, upstream::Fetch::kPage, broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearFaults();
    Fault cut = onPage(kProjectsPath, 0, reply(c.status, body));
    // Of 100 bytes 40 are sent, which gives the "60 bytes remaining" in the expected text and the
    // 40-byte prefix in the 404 case.
    cut.CutAfter = 40;
    fake.inject(cut);
    const auto response = upstream::fetch(app, ctx, url, c.kind);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, c.error);
  }
}

// Decoding a record stops after the first complete value, so whatever follows is ignored, even if
// it is not JSON. In the second case the ID is therefore 7 and not 8. A body with nothing but
// white space has no first value and fails like an empty one.
TEST_F(UpstreamTest, ASingleRecordIsTheFirstJSONValueOfTheBody) {
  const struct {
    const char* name;
    const char* body;
    const char* error;  // nullptr: decodes to ID 7
  } cases[] = {
      {"trailing garbage after the value", R"({"id":7,"name":"Seven"} and then {{{ [)", nullptr},
      {"a second object after the first", R"({"id":7} {"id":8})", nullptr},
      {"empty body", "", "unexpected end of JSON input"},
      {"white space only", " \n\t", "unexpected end of JSON input"},
      {"id as a string", R"({"id":"7"})",
       "json: cannot unmarshal string into field Project.id of type int64"},
      {"an array instead of an object", R"([{"id":7}])",
       "json: cannot unmarshal array into value of type Project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearFaults();
    fake.inject(onPage("/7.json", 0, reply(200, c.body)));
    Project single;
    const auto read = upstream::getAbsolute(app, ctx, fake.url() + "/7.json", single);
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(single.ID, 7);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

// Errors come out as if the pages' elements stood in one array. A page that is not a well-formed
// array ends the walk at once and wins over a wrong element on an earlier page. Wrong elements are
// reported after the last page has been read, and the first in page order wins: in the last case
// that is the number 5 on page one, after three requests.
TEST_F(UpstreamTest, AWalkFailsWithTheErrorOfDecodingAllItsElementsAsOneArray) {
  const struct {
    const char* name;
    std::vector<const char*> pages;  // each but the last links to the next
    std::string error;
    std::size_t requests;
  } cases[] = {
      {"third page an object",
       {R"([{"id":1}])", R"([{"id":2}])", R"({"id":3})"},
       "json: cannot unmarshal object into value of type list",
       3},
      {"an element with a string id",
       {R"([{"id":1,"name":"One"},{"id":"2"}])"},
       "json: cannot unmarshal string into field Project.id of type int64",
       1},
      {"an element that is a number",
       {R"([{"id":1},2])"},
       "json: cannot unmarshal number 2 into value of type Project",
       1},
      {"a nested field of the wrong type",
       {R"([{"id":1,"dock":[{"enabled":"yes"}]}])"},
       "json: cannot unmarshal string into field DockItem.enabled of type bool",
       1},
      {"a page that is not JSON",
       {R"([{"id":1}])", "<html>"},
       "invalid character '<' at offset 0: syntax error",
       2},
      {"a page cut inside the array", {R"([{"id":1},{"id":)"}, "unexpected end of JSON input", 1},
      {"a page's broken structure beats an earlier element error",
       {R"([{"id":"1"}])", R"({"error":"no"})"},
       "json: cannot unmarshal object into value of type list",
       2},
      {"the first element error in page order, all pages read",
       {R"([{"id":1},{"id":2,"name":5}])", R"([{"id":"3"}])", "[]"},
       "json: cannot unmarshal number 5 into field Project.name of type string",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearFaults();
    // Clearing the faults does not empty the request log, so the requests of a case are counted as
    // the difference from this mark.
    const auto before = fake.requests().size();
    std::vector<FakeReply> answers;
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      FakeReply page = reply(200, c.pages[i]);
      // Page i + 1 links to page i + 2: for i = 0 the link names page 2. The last page gets no
      // link, which is what ends a walk that has met no error.
      if (i + 1 < c.pages.size()) page = withLink(page, nextLink(static_cast<int>(i + 2)));
      answers.push_back(page);
    }
    servePages(answers);

    std::vector<Project> list(1);
    list[0].Name = "untouched";
    const auto walked = upstream::getAll(app, ctx, "/projects.json", list, 5);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().message, c.error);
    EXPECT_THAT(namesOf(list), ::testing::ElementsAre("untouched"));
    EXPECT_EQ(fake.requests().size() - before, c.requests);
  }
}

// The relation must read exactly rel="next", with quotes and in lower case; otherwise the walk
// ends normally after page one. Blanks inside the brackets are dropped, and a malformed piece is
// skipped in favour of a later good one. A relative URL is not resolved against the current page
// but requested as it stands, so it fails for want of a scheme.
TEST_F(UpstreamTest, TheLinkHeaderDecidesWhetherAndWhereTheWalkGoesOn) {
  const std::string next = fmt::format("{}{}?page=2", fake.url(), kProjectsPath);
  const struct {
    const char* name;
    std::string link;
    std::vector<std::string> names;  // empty: the walk fails with error
    std::string error;
  } cases[] = {
      {"prev, then next",
       fmt::format(R"(<{}/p0>; rel="prev", <{}>; rel="next")", fake.url(), next),
       {"One", "Two"},
       ""},
      {"blanks inside the brackets",
       fmt::format(R"(<  {} >; rel="next")", next),
       {"One", "Two"},
       ""},
      {"relation without quotes", fmt::format("<{}>; rel=next", next), {"One"}, ""},
      {"relation with a capital N", fmt::format(R"(<{}>; rel="Next")", next), {"One"}, ""},
      {"a piece without < before a good one",
       fmt::format(R"({}>; rel="next", <{}>; rel="next")", next, next),
       {"One", "Two"},
       ""},
      {"a relative next URL",
       fmt::format(R"(<{}?page=2>; rel="next")", kProjectsPath),
       {},
       fmt::format(R"(Get "{}?page=2": unsupported protocol scheme "")", kProjectsPath)},
      {"an empty Link value", "", {"One"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearFaults();
    servePages({withLink(reply(200, R"([{"id":1,"name":"One"}])"), c.link),
                reply(200, R"([{"id":2,"name":"Two"}])")});
    // Covers both outcomes: a successful walk must replace the marked element, a failed one must
    // leave it.
    std::vector<Project> list(1);
    list[0].Name = "untouched";
    const auto walked = upstream::getAll(app, ctx, "/projects.json", list, 5);
    if (c.names.empty()) {
      ASSERT_FALSE(walked);
      EXPECT_EQ(walked.error().message, c.error);
      EXPECT_THAT(namesOf(list), ::testing::ElementsAre("untouched"));
    } else {
      ASSERT_TRUE(walked) << walked.error().message;
      EXPECT_EQ(namesOf(list), c.names);
    }
  }
}

// Fourteen projects at two a page make seven pages. A cap of 5 gives 10 items from 5 requests and
// still counts as success, while a cap of 10 ends after page 7, which has no next link. Zero and
// negative caps send nothing, yet the old content of the list is replaced by an empty one.
TEST_F(UpstreamTest, AWalkStopsAtThePageCapWithoutError) {
  fake.setPageSizes({2});
  std::vector<std::string> all;
  for (int i = 1; i <= 14; ++i) {
    all.push_back(fmt::format("P{:02d}", i));
    addProject(all.back());
  }
  const struct {
    int max;
    std::size_t items;
    std::size_t requests;
  } cases[] = {{5, 10, 5}, {1, 2, 1}, {7, 14, 7}, {10, 14, 7}, {0, 0, 0}, {-3, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    const auto before = fake.requests().size();
    std::vector<Project> list(1);
    list[0].Name = "replaced";
    const auto walked = upstream::getAll(app, ctx, "/projects.json", list, c.max);
    ASSERT_TRUE(walked) << walked.error().message;
    EXPECT_EQ(namesOf(list), std::vector(all.begin(), all.begin() + static_cast<long>(c.items)));
    EXPECT_EQ(fake.requests().size() - before, c.requests);
  }
}

// An empty URL counts as nothing to list, not as an error. The list starts with one element to
// show that it is emptied even though no request is made.
TEST_F(UpstreamTest, AnEmptyURLMakesNoRequestAndGivesAnEmptyList) {
  std::vector<Project> list(1);
  const auto walked = upstream::getAllAbsolute(app, ctx, "", list, 5);
  ASSERT_TRUE(walked) << walked.error().message;
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(fake.requests().empty());
}

// The Link header decides whether to go on, not the number of elements: stopping at the first
// empty page would lose the record on page three.
TEST_F(UpstreamTest, AnEmptyPageStillFollowsItsLink) {
  servePages({withLink(reply(200, "[]"), nextLink(2)), withLink(reply(200, " [ ] "), nextLink(3)),
              reply(200, R"([{"id":3,"name":"Three"}])")});
  std::vector<Project> list;
  const auto walked = upstream::getAll(app, ctx, "/projects.json", list, 5);
  ASSERT_TRUE(walked) << walked.error().message;
  EXPECT_THAT(namesOf(list), ::testing::ElementsAre("Three"));
  EXPECT_EQ(fake.requests().size(), 3U);
}

TEST_F(UpstreamTest, APageIsReadUpTo20MiBAndALongerOneIsCut) {
  // Two brackets and limit - 2 blanks come to exactly the limit. The second body is one byte
  // longer, so the cut takes off its closing bracket and the array has no end. That is why the
  // oversized page shows up as a JSON error and not as an error about size.
  const std::string fits = "[" + std::string(upstream::kPageBodyLimit - 2, ' ') + "]";
  const std::string tooLong = "[" + std::string(upstream::kPageBodyLimit - 1, ' ') + "]";
  servePages({reply(200, fits)});
  std::vector<Project> list(1);
  const auto whole = upstream::getAll(app, ctx, "/projects.json", list, 5);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_TRUE(list.empty());

  fake.clearFaults();
  servePages({reply(200, tooLong)});
  const auto cut = upstream::getAll(app, ctx, "/projects.json", list, 5);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "unexpected end of JSON input");
}

// Account 0 is not taken as a sign of a missing connection: requests go out with "/0" in the path,
// and the 404 is the fake's own answer. Whether the App is connected depends on the access token.
TEST_F(UpstreamTest, AccountZeroIsWrittenIntoThePath) {
  connect("tok-1", 0, "", 0);
  const std::string notFound = R"(Basecamp 404 Not Found: {"status":404,"error":"Not Found"})";
  Project single;
  const auto read = upstream::getJSON(app, ctx, "/projects/5.json", single);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, notFound);
  std::vector<Project> list;
  const auto walked = upstream::getAll(app, ctx, "/projects.json", list, 5);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message, notFound);
  EXPECT_EQ(upstream::apiURL(app, "/projects.json"), fake.url() + "/0/projects.json");
  EXPECT_THAT(targetsOf(fake.requests()),
              ::testing::ElementsAre("/0/projects/5.json", "/0/projects.json"));
}

TEST_F(UpstreamTest, WhileNotConnectedEveryOperationFailsWithoutARequest) {
  // An empty access token is the whole of the disconnected state here; the account is still set.
  connect("");
  const std::string absolute = fake.url() + kProjectsPath;
  const struct {
    const char* name;
    // A common signature lets one loop run getters with different result types. The records are
    // local to the lambdas because just the error matters.
    std::function<platform::Status()> run;
  } cases[] = {
      {"getJSON",
       [&] {
         Project p;
         return upstream::getJSON(app, ctx, "/projects/1.json", p);
       }},
      {"getAbsolute",
       [&] {
         Project p;
         return upstream::getAbsolute(app, ctx, absolute, p);
       }},
      {"getAll",
       [&] {
         std::vector<Project> l;
         return upstream::getAll(app, ctx, "/projects.json", l, 5);
       }},
      {"getAllAbsolute",
       [&] {
         std::vector<Project> l;
         return upstream::getAllAbsolute(app, ctx, absolute, l, 5);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Basecamp is not connected; visit /oauth/start");
  }
  // The token server is checked too: without a connection there must be no attempt at a refresh
  // either.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(tokens.requests().empty());
}

// The token has 100 seconds left on the fixture's clock, which is close enough to its end to be
// renewed first. The fake is set to the new token, so the read also proves that the renewed one is
// used for the request that caused the refresh.
TEST_F(UpstreamTest, ATokenDueForRefreshIsRenewedBeforeTheRequest) {
  connect("tok-old", kNow.Seconds + 100, "refresh-1");
  tokens.route("POST", "/authorization/token",
               reply(200, R"({"access_token":"tok-2","expires_in":1209600})",
                     {{"Content-Type", "application/json"}}));
  fake.setToken("tok-2");
  const auto id = addProject("Harbor");

  Project project;
  const auto read = upstream::getJSON(app, ctx, fmt::format("/projects/{}.json", id), project);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(project.Name, "Harbor");

  const auto refreshes = tokens.requests();
  ASSERT_EQ(refreshes.size(), 1U);
  EXPECT_THAT(refreshes[0].Body, ::testing::HasSubstr("refresh_token=refresh-1"));
  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-2");
  // A shared lock is enough for reading the token state. The expiry can be compared exactly
  // because the clock stands still: kNow plus the 1209600 seconds from the reply.
  const std::shared_lock lock(app.mu);
  EXPECT_EQ(app.tok.AccessToken, "tok-2");
  EXPECT_EQ(app.tok.ExpiresAt, kNow.Seconds + 1209600);
}

TEST_F(UpstreamTest, EachPageAsksForTheTokenAgain) {
  // A reply without expires_in leaves the token due, so every page refreshes it once more.
  connect("tok-old", kNow.Seconds + 10, "refresh-1");
  // Owned by the handler, which the fake's threads may run after this frame is gone.
  auto issued = std::make_shared<std::atomic<int>>(0);
  tokens.route("POST", "/authorization/token", [issued](const testsupport::RecordedRequest&) {
    // The counter is raised before it is printed, so the first refresh issues tok-1, and the
    // bearers below then show which refresh served which page.
    return reply(200, fmt::format(R"({{"access_token":"tok-{}"}})", ++*issued));
  });
  // Scripted pages skip the fake's own checks, so the changing tokens are accepted without a
  // setToken call for each.
  servePages({withLink(reply(200, R"([{"id":1}])"), nextLink(2)),
              withLink(reply(200, R"([{"id":2}])"), nextLink(3)), reply(200, R"([{"id":3}])")});

  std::vector<Project> list;
  const auto walked = upstream::getAll(app, ctx, "/projects.json", list, 5);
  ASSERT_TRUE(walked) << walked.error().message;
  EXPECT_EQ(list.size(), 3U);
  EXPECT_EQ(tokens.requests().size(), 3U);
  std::vector<std::string> bearers;
  for (const auto& r : fake.requests()) bearers.push_back(r.header("Authorization").value_or(""));
  EXPECT_THAT(bearers, ::testing::ElementsAre("Bearer tok-1", "Bearer tok-2", "Bearer tok-3"));
}

TEST_F(UpstreamTest, TheTokenIsNeverSentOutsideTheAPIOrigin) {
  FakeServer foreign;
  // Due: a refresh would show at the token endpoint, so this also shows that none is made.
  connect("tok-1", kNow.Seconds + 10, "refresh-1");
  const std::string port = std::to_string(fake.server().port());
  const std::string urls[] = {
      foreign.url() + kProjectsPath,
      "http://localhost:" + port + kProjectsPath,
      "https://127.0.0.1:" + port + kProjectsPath,
      fake.url() + "@127.0.0.1:" + std::to_string(foreign.port()) + kProjectsPath,
      "https://3.basecampapi.com" + kProjectsPath,
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    const std::string refused =
        "refusing to send the Basecamp token to \"" + url + "\": not the API origin";
    Project single;
    const auto read = upstream::getAbsolute(app, ctx, url, single);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, refused);
    std::vector<Project> list(1);
    list[0].Name = "untouched";
    const auto walked = upstream::getAllAbsolute(app, ctx, url, list, 5);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().message, refused);
    EXPECT_THAT(namesOf(list), ::testing::ElementsAre("untouched"));
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(foreign.requests().empty());
  EXPECT_TRUE(tokens.requests().empty());
}

// Links are held to the same origin rule as URLs passed in. Page one is read successfully, but the
// refusal of page two fails the whole walk, so its record does not reach the list.
TEST_F(UpstreamTest, ALinkToAnotherOriginEndsTheWalkBeforeAnythingGoesThere) {
  FakeServer foreign;
  const std::string elsewhere = foreign.url() + kProjectsPath + "?page=2";
  servePages({withLink(reply(200, R"([{"id":1}])"), "<" + elsewhere + R"(>; rel="next")")});
  std::vector<Project> list;
  const auto walked = upstream::getAll(app, ctx, "/projects.json", list, 5);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message,
            "refusing to send the Basecamp token to \"" + elsewhere + "\": not the API origin");
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(fake.requests().size(), 1U);
  EXPECT_TRUE(foreign.requests().empty());
}

// Scheme and host names ignore case, so "HTTP" must match the "http" of the configured origin. The
// host here is an IP address, so the scheme is the part that varies.
TEST_F(UpstreamTest, TheAPIOriginIsRecognisedInAnyLetterCase) {
  const auto id = addProject("Harbor");
  const std::string url =
      fmt::format("HTTP://127.0.0.1:{}/{}/projects/{}.json", fake.server().port(), kAccount, id);
  Project project;
  const auto read = upstream::getAbsolute(app, ctx, url, project);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(project.Name, "Harbor");
}

// Two record reads and three pages make five requests, and one connection for them shows that the
// client keeps it open between calls as well as between the pages of a walk.
TEST_F(UpstreamTest, SequentialRequestsReuseOneConnection) {
  fake.setPageSizes({1});
  const auto id = addProject("One");
  addProject("Two");
  addProject("Three");
  for (int i = 0; i < 2; ++i) {
    Project project;
    ASSERT_TRUE(upstream::getJSON(app, ctx, fmt::format("/projects/{}.json", id), project));
  }
  std::vector<Project> list;
  ASSERT_TRUE(upstream::getAll(app, ctx, "/projects.json", list, 5));
  EXPECT_EQ(fake.requests().size(), 5U);
  EXPECT_EQ(fake.server().connectionCount(), 1U);
}

TEST_F(UpstreamTest, CancellingAWalkMidwayEndsItWithoutWaitingForThePage) {
  fake.setPageSizes({1});
  for (const char* name : {"One", "Two", "Three"}) addProject(name);
  // Far longer than any test may take: the walk only ends early if the cancellation works.
  Fault slow;
  slow.Path = kProjectsPath;
  slow.Page = 2;
  slow.Delay = 60s;
  fake.inject(slow);
  // Shared with the observer, which the fake's threads may run after this frame is gone.
  auto stop = std::make_shared<std::stop_source>();
  fake.onRequest([stop](const testsupport::RecordedRequest& r) {
    // Stopping when page 2 is requested puts the cancellation in the middle of the walk, with page
    // one already received and the second answer held back by the delay.
    if (r.Target.ends_with("page=2")) stop->request_stop();
  });

  std::vector<Project> list;
  const platform::Context cancellable{stop->get_token()};
  const auto walked = upstream::getAll(app, cancellable, "/projects.json", list, 5);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message,
            fmt::format(R"(Get "{}{}?page=2": request canceled)", fake.url(), kProjectsPath));
  // Page one had arrived, but a cancelled walk hands over nothing. The checks below show that the
  // pending connection is dropped and that page three is not requested.
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(fake.server().waitForDropped(1, 10s));
  EXPECT_EQ(fake.requests().size(), 2U);
}

// Four threads with five walks each make 20 results, and each must hold the 6 projects. The
// threads collect errors and sizes instead of asserting, so the checks run on the test's own
// thread after the joins.
TEST_F(UpstreamTest, ConcurrentWalksShareTheAppAndItsClient) {
  fake.setPageSizes({2});
  for (int i = 0; i < 6; ++i) addProject(fmt::format("P{}", i));
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::size_t> sizes;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        std::vector<Project> list;
        const auto walked = upstream::getAll(app, ctx, "/projects.json", list, 5);
        // Taken after the walk, so the walks can overlap; held during them, it would make the
        // threads take turns. It guards the two result vectors, not the App.
        const std::lock_guard lock(mu);
        if (!walked) failures.push_back(walked.error().message);
        sizes.push_back(list.size());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_THAT(sizes, ::testing::Each(6U));
  EXPECT_EQ(sizes.size(), 20U);
}

}  // namespace
