#include "support/fake_basecamp.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ascii.hpp"
#include "platform/json.hpp"
#include "support/raw_client.hpp"

namespace {

using platform::json::Value;
using testsupport::FakeBasecamp;
using testsupport::FakeBasecampOptions;
using testsupport::RawReply;

constexpr const char* kToken = "tok-fake";
constexpr std::int64_t kAccount = testsupport::kFixtureAccountID;

std::string credentials() {
  return fmt::format("Authorization: Bearer {}\r\nUser-Agent: Tests (tests@example.com)\r\n",
                     kToken);
}

// One GET on a fresh connection, with the given header lines.
RawReply get(FakeBasecamp& fake, const std::string& target,
             const std::string& headers = credentials()) {
  auto answer = testsupport::request(static_cast<std::uint16_t>(fake.server().port()),
                                     testsupport::buildRequest("GET", target, {}, headers));
  if (!answer) throw std::runtime_error("no answer for " + target);
  return *answer;
}

Value parsed(const RawReply& r) {
  auto v = platform::json::parse(r.body);
  if (!v) throw std::runtime_error("not JSON: " + v.error().message);
  return *v;
}

// Gives a marker text both for an absent key and for a value that is no string, so a wrong record
// shows up as a readable mismatch and not as a null dereference.
std::string text(const Value& record, std::string_view key) {
  const Value* v = record.find(key);
  return v != nullptr && v->isString() ? v->asString() : std::string("<missing>");
}

FakeBasecampOptions withToken() {
  FakeBasecampOptions options;
  options.Token = kToken;
  return options;
}

TEST(FakeBasecamp, PagesComeInBasecampsGearsWithAbsoluteLinksAndATotal) {
  FakeBasecamp fake(withToken());
  const auto project = fake.addProject({});
  const auto list = fake.addTodolist(project.TodosetID, {});
  for (int i = 1; i <= 200; ++i) {
    testsupport::TodoSeed todo;
    todo.Content = fmt::format("T{:03d}", i);
    fake.addTodo(list, todo);
  }
  const std::string path =
      fmt::format("/{}/buckets/{}/todolists/{}/todos.json", kAccount, project.ID, list);
  const struct {
    int page;
    std::size_t count;
    const char* first;
    const char* next;  // nullptr: no Link header
  } cases[] = {
      {1, 15, "T001", "page=2&zeta=z"},
      {2, 30, "T016", "page=3&zeta=z"},
      {3, 50, "T046", "page=4&zeta=z"},
      {4, 100, "T096", "page=5&zeta=z"},
      {5, 5, "T196", nullptr},
      // Past the end: empty, yet still linking onward, as Basecamp's paginator does.
      {6, 0, "", "page=7&zeta=z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    // The request has zeta before page, while the expected link has page before zeta: the next
    // link keeps foreign parameters but puts the query in its own order.
    const auto r = get(fake, fmt::format("{}?zeta=z&page={}", path, c.page));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("x-total-count"), "200");
    EXPECT_THAT(r.header("etag"), ::testing::StartsWith("W/\""));
    const Value page = parsed(r);
    ASSERT_TRUE(page.isArray());
    EXPECT_EQ(page.asArray().size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(text(page.asArray()[0], "content"), c.first);
    }
    if (c.next == nullptr) {
      EXPECT_FALSE(r.hasHeader("link"));
    } else {
      EXPECT_EQ(r.header("link"), fmt::format("<{}{}?{}>; rel=\"next\"", fake.url(), path, c.next));
    }
  }
}

TEST(FakeBasecamp, CanSendAnEmptyLinkOnTheLastPage) {
  FakeBasecampOptions options = withToken();
  options.EmptyLinkOnLastPage = true;
  FakeBasecamp fake(options);
  fake.addProject({});
  const auto r = get(fake, fmt::format("/{}/projects.json", kAccount));
  ASSERT_EQ(r.status, 200);
  // Presence is asserted apart from the value, so that a header left out cannot pass for an empty
  // one.
  ASSERT_TRUE(r.hasHeader("link"));
  EXPECT_EQ(r.header("link"), "");
  EXPECT_EQ(r.header("x-total-count"), "1");
}

TEST(FakeBasecamp, AnswersLikeBasecampWithoutAUserAgentOrTheRightToken) {
  FakeBasecamp fake(withToken());
  const std::string expired = testsupport::expiredTokenReply().Body;
  // Each failing row breaks one thing only: a bad User-Agent gives 400 with an empty body, a bad
  // Authorization 401 with the expired-token body. The last row shows that the request passes once
  // both are right; its body is [] because no project was seeded.
  const struct {
    const char* name;
    std::string headers;
    int status;
    std::string body;
  } cases[] = {
      {"no User-Agent", fmt::format("Authorization: Bearer {}\r\n", kToken), 400, ""},
      {"empty User-Agent", fmt::format("Authorization: Bearer {}\r\nUser-Agent:\r\n", kToken), 400,
       ""},
      {"no Authorization", "User-Agent: t (t@example.com)\r\n", 401, expired},
      {"another token", "Authorization: Bearer other\r\nUser-Agent: t (t@example.com)\r\n", 401,
       expired},
      {"token without Bearer", fmt::format("Authorization: {}\r\nUser-Agent: t\r\n", kToken), 401,
       expired},
      {"both right", credentials(), 200, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = get(fake, fmt::format("/{}/projects.json", kAccount), c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_THAT(expired,
              ::testing::HasSubstr(R"(OAuth token expired (old age). Refresh your token)"));
}

TEST(FakeBasecamp, RecordsLinkBackToTheFakeInTheLegacyBucketForm) {
  FakeBasecamp fake(withToken());
  testsupport::ProjectSeed wanted;
  wanted.Name = "Harbor & Co";
  const auto project = fake.addProject(wanted);
  const auto list = fake.addTodolist(project.TodosetID, {});
  fake.addTodo(list, {});
  fake.addMessage(project.MessageBoardID, {});
  fake.addEvent(project.ID, {});
  const std::string base = fmt::format("{}/{}/buckets/{}", fake.url(), kAccount, project.ID);

  const Value p = parsed(get(fake, fmt::format("/{}/projects/{}.json", kAccount, project.ID)));
  EXPECT_EQ(text(p, "name"), "Harbor & Co");
  const auto& dock = p.find("dock")->asArray();
  ASSERT_EQ(dock.size(), 8U);
  EXPECT_EQ(text(dock[0], "name"), "message_board");
  EXPECT_EQ(text(dock[0], "url"),
            fmt::format("{}/message_boards/{}.json", base, project.MessageBoardID));
  EXPECT_EQ(text(dock[1], "url"), fmt::format("{}/todosets/{}.json", base, project.TodosetID));
  EXPECT_EQ(text(p, "app_url"),
            fmt::format("https://3.basecamp.com/{}/projects/{}", kAccount, project.ID));

  // Each URL a record hands out is served, and leads on to the next one.
  const auto set = get(fake, text(dock[1], "url").substr(fake.url().size()));
  ASSERT_EQ(set.status, 200);
  // The path without the bucket is a second way to the same record and must give the same bytes.
  const auto flat = get(fake, fmt::format("/{}/todosets/{}.json", kAccount, project.TodosetID));
  EXPECT_EQ(flat.body, set.body);
  const std::string listsURL = text(parsed(set), "todolists_url");
  EXPECT_EQ(listsURL, fmt::format("{}/todosets/{}/todolists.json", base, project.TodosetID));
  // get() takes a path, so the origin is cut off the front of the URL. If the record lacked the
  // URL, the marker from text() would be shorter than the origin, and substr would throw and fail
  // the test.
  const Value lists = parsed(get(fake, listsURL.substr(fake.url().size())));
  ASSERT_EQ(lists.asArray().size(), 1U);
  const std::string todosURL = text(lists.asArray()[0], "todos_url");
  EXPECT_EQ(todosURL, fmt::format("{}/todolists/{}/todos.json", base, list));
  const Value todos = parsed(get(fake, todosURL.substr(fake.url().size())));
  ASSERT_EQ(todos.asArray().size(), 1U);
  EXPECT_EQ(text(*todos.asArray()[0].find("bucket"), "name"), "Harbor & Co");
  EXPECT_EQ(text(*todos.asArray()[0].find("parent"), "url"),
            fmt::format("{}/todolists/{}.json", base, list));

  const Value board = parsed(get(fake, text(dock[0], "url").substr(fake.url().size())));
  const std::string messagesURL = text(board, "messages_url");
  EXPECT_EQ(parsed(get(fake, messagesURL.substr(fake.url().size()))).asArray().size(), 1U);
  EXPECT_EQ(board.find("messages_count")->asInt64(), 1);

  const Value events =
      parsed(get(fake, fmt::format("/{}/projects/{}/timeline.json", kAccount, project.ID)));
  ASSERT_EQ(events.asArray().size(), 1U);
  EXPECT_EQ(text(*events.asArray()[0].find("bucket"), "name"), "Harbor & Co");
  EXPECT_THAT(text(events.asArray()[0], "app_url"),
              ::testing::StartsWith(
                  fmt::format("https://3.basecamp.com/{}/buckets/{}/", kAccount, project.ID)));
  EXPECT_THAT(get(fake, fmt::format("/{}/projects.json", kAccount)).body,
              ::testing::Not(::testing::HasSubstr("3.basecampapi.com")));
}

TEST(FakeBasecamp, UnknownRecordsAnswerBasecampsNotFound) {
  FakeBasecamp fake(withToken());
  const auto project = fake.addProject({});
  const auto other = fake.addProject({});
  const std::string notFound = R"({"status":404,"error":"Not Found"})";
  const std::string targets[] = {
      fmt::format("/{}/projects/{}.json", kAccount, project.ID + 1000),
      fmt::format("/{}/projects.json", kAccount + 1),
      fmt::format("/{}/buckets/{}/todosets/{}.json", kAccount, other.ID, project.TodosetID),
      fmt::format("/{}/todolists/{}/todos.json", kAccount, project.TodosetID),
      fmt::format("/{}/buckets/{}/projects/{}.json", kAccount, project.ID, project.ID),
      fmt::format("/{}/nothing.json", kAccount),
      "/",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    const auto r = get(fake, target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, notFound);
  }
}

TEST(FakeBasecamp, ListsLeaveOutWhatBasecampLeavesOutByDefault) {
  const auto seed = [](FakeBasecamp& fake) {
    testsupport::ProjectSeed wanted;
    wanted.Name = "Live";
    const auto live = fake.addProject(wanted);
    wanted.Name = "Old";
    wanted.Status = "archived";
    fake.addProject(wanted);
    const auto list = fake.addTodolist(live.TodosetID, {});
    testsupport::TodoSeed todo;
    todo.Content = "Open";
    fake.addTodo(list, todo);
    todo.Content = "Done";
    todo.Completed = true;
    fake.addTodo(list, todo);
    return fmt::format("/{}/buckets/{}/todolists/{}/todos.json", kAccount, live.ID, list);
  };
  const auto names = [](const RawReply& r, std::string_view key) {
    std::vector<std::string> out;
    const Value page = parsed(r);
    for (const Value& v : page.asArray()) out.push_back(text(v, key));
    return out;
  };
  FakeBasecamp filtering(withToken());
  const std::string todos = seed(filtering);
  FakeBasecampOptions everything = withToken();
  everything.FilterLikeBasecamp = false;
  FakeBasecamp unfiltered(everything);
  // The returned path is dropped because the table uses the one from the first fake for both. That
  // works only as long as the same seeding order gives both fakes the same IDs.
  seed(unfiltered);
  const std::string projects = fmt::format("/{}/projects.json", kAccount);

  const struct {
    FakeBasecamp* fake;
    std::string target;
    const char* key;
    std::vector<std::string> expected;
  } cases[] = {
      {&filtering, projects, "name", {"Live"}},
      {&filtering, projects + "?status=archived", "name", {"Old"}},
      {&filtering, todos, "content", {"Open"}},
      {&filtering, todos + "?completed=true", "content", {"Done"}},
      {&unfiltered, projects, "name", {"Live", "Old"}},
      {&unfiltered, todos, "content", {"Open", "Done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = get(*c.fake, c.target);
    EXPECT_EQ(names(r, c.key), c.expected);
    // The total counts what is left after filtering, for example 1 for the active projects but 2
    // when filtering is off.
    EXPECT_EQ(r.header("x-total-count"), std::to_string(c.expected.size()));
  }
}

TEST(FakeBasecamp, ServesTheFixturesAsTheManifestListsThem) {
  FakeBasecamp fake(withToken());
  fake.seedFixtures();
  const auto manifest = platform::json::parse(testsupport::fixtureText("manifest.json"));
  ASSERT_TRUE(manifest);
  const auto& routes = manifest->find("routes")->asArray();
  // A fixed count, so that a manifest that lost its routes cannot pass by looping over nothing.
  ASSERT_EQ(routes.size(), 15U);
  for (const Value& route : routes) {
    const std::string target = text(route, "path");
    SCOPED_TRACE(target);
    const auto r = get(fake, target);
    EXPECT_EQ(r.status, route.find("status")->asInt64());
    EXPECT_EQ(r.body, testsupport::fixtureText(text(route, "body"), fake.url()));
    EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr("https://3.basecampapi.com")));
    for (const auto& header : route.find("headers")->asObject()) {
      const std::string name = platform::ascii::lowered(header.key);
      EXPECT_EQ(r.header(name), testsupport::replaceAll(header.value.asString(),
                                                        testsupport::kRealAPIOrigin, fake.url()))
          << name;
    }
    // The loop above checks the headers the manifest lists; this catches a Link header sent
    // without being listed, which would send a client on to another page.
    EXPECT_EQ(r.hasHeader("link"), route.find("headers")->find("Link") != nullptr);
  }
  // The checks still apply to the fixtures.
  EXPECT_EQ(get(fake, text(routes[0], "path"), "User-Agent: t\r\n").status, 401);
}

TEST(FakeBasecamp, InjectedFaultsHitTheirPageAndWearOff) {
  FakeBasecamp fake(withToken());
  // One record a page, so that two projects make a second page for the fault to hit.
  fake.setPageSizes({1});
  fake.addProject({});
  fake.addProject({});
  const std::string projects = fmt::format("/{}/projects.json", kAccount);
  testsupport::Fault limited;
  limited.Path = projects;
  limited.Page = 2;
  limited.Reply = testsupport::rateLimitedReply(7);
  limited.Times = 1;
  fake.inject(limited);
  // With neither path nor page set, this fault matches any request, even for a path that would
  // otherwise give 404.
  testsupport::Fault everywhere;
  everywhere.Reply = testsupport::serverErrorReply();
  everywhere.Times = 1;

  EXPECT_EQ(get(fake, projects).status, 200);
  // Page 1 has passed untouched and has not used up the fault. The first request for page 2 takes
  // its single use, and the next one is served as usual.
  const auto second = get(fake, projects + "?page=2");
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.header("retry-after"), "7");
  EXPECT_EQ(get(fake, projects + "?page=2").status, 200);
  fake.inject(everywhere);
  EXPECT_EQ(get(fake, "/anything").status, 503);
  EXPECT_EQ(get(fake, projects).status, 200);
}

TEST(FakeBasecamp, CountsTheBytesItServes) {
  FakeBasecamp fake(withToken());
  fake.addProject({});
  std::size_t total = 0;
  // A list, an empty page past the end and a 404: the counter covers bodies of each kind, without
  // headers.
  for (const char* target : {"/310487265/projects.json", "/310487265/projects.json?page=9", "/x"}) {
    total += get(fake, target).body.size();
  }
  EXPECT_EQ(fake.bodyBytesServed(), total);
  EXPECT_GT(fake.serviceTime().count(), 0);
}

}  // namespace
