#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "platform/time.hpp"
#include "support/fake_basecamp.hpp"
#include "support/local_zone.hpp"
#include "support/manual_clock.hpp"
#include "support/process_status.hpp"
#include "support/raw_client.hpp"
#include "support/relative_dates.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tools/dispatch.hpp"

namespace {

using namespace std::chrono_literals;
using platform::json::Value;
using testsupport::DockTool;
using testsupport::dockTool;
using testsupport::EventSeed;
using testsupport::FakeBasecamp;
using testsupport::FakeBasecampOptions;
using testsupport::Fault;
using testsupport::MessageSeed;
using testsupport::Person;
using testsupport::ProjectSeed;
using testsupport::SeededProject;
using testsupport::TodolistSeed;
using testsupport::TodoSeed;

// Goes both into the fake's options and into the App's TokenState, so the two sides cannot drift
// apart when the text is changed.
constexpr std::string_view kToken = "tools-test-token";

// Where the tools' clock stands unless a test moves it: 2026-11-03T15:00:00Z, read in UTC.
constexpr platform::Instant kNow{1793718000, 0};
// A POSIX TZ string, an abbreviation with an offset of zero and no daylight-saving rule. While it
// is in force the local day is the UTC day and each day has 24 hours.
constexpr const char* kZone = "UTC0";

// The expected reports print people by name only. The addresses, one of which is absent, appear in
// none of them.
const Person kRenata{"Renata Okafor", "r\u2022\u2022\u2022\u2022@\u2022\u2022\u2022.\u2022\u2022",
                     "User"};
const Person kOskar{"Oskar Lindqvist", std::nullopt, "User"};
const Person kTomasz{"Tomasz Wierzba", "tomasz@kestrel.example", "User"};
const Person kDara{"Dara Whitcombe", "dara@harborlights.example", "Client"};

// The day a UTC timestamp from stampIn names.
std::string dayOf(std::string_view stamp) { return std::string(stamp.substr(0, 10)); }

// In seconds, the unit stampIn takes. kDay is a fixed 86400 seconds, so it equals a calendar day
// only in a zone without clock changes.
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;

// Empty text gives an empty map without parsing and stands for a call without arguments. Other
// text must parse and decode into a map; a mistake in a test's JSON is recorded as a failure, and
// the call still goes ahead with the map as it then is.
platform::json::Map argsFrom(std::string_view json) {
  platform::json::Map m;
  if (json.empty()) return m;
  const auto v = platform::json::parse(json);
  EXPECT_TRUE(v) << json;
  if (v) {
    EXPECT_TRUE(platform::json::decode(*v, m)) << json;
  }
  return m;
}

ProjectSeed named(std::string name) {
  ProjectSeed seed;
  seed.Name = std::move(name);
  return seed;
}

// Both ToolsTest and ToolsOverMCP build their fake from these options. The golden report test uses
// the defaults instead.
FakeBasecampOptions fakeOptions() {
  FakeBasecampOptions o;
  o.Token = std::string(kToken);
  // The tools filter for themselves; the fake hands them completed and archived records too.
  o.FilterLikeBasecamp = false;
  return o;
}

// A test that needs the fault on a later page passes its number, such as 2 for a timeline whose
// first page can still be read.
Fault failing(std::string path, testsupport::FakeReply answer, int page = 0) {
  Fault f;
  f.Path = std::move(path);
  f.Page = page;
  f.Reply = std::move(answer);
  return f;
}

// The IDs of a report's entries, in order.
std::vector<std::int64_t> listedIDs(std::string_view report) {
  std::vector<std::int64_t> ids;
  constexpr std::string_view kMark = "[ID ";
  for (auto at = report.find(kMark); at != std::string_view::npos;
       at = report.find(kMark, at + 1)) {
    // stoll stops at the first character that is not a digit, so the rest of the report needs no
    // trimming: "[ID 42] and more" gives 42. It throws when no number follows the mark.
    ids.push_back(std::stoll(std::string(report.substr(at + kMark.size()))));
  }
  return ids;
}

// Counts lines that begin with a dash and a space. The newline before the dash is part of the
// search, so an entry on the very first line would be missed; the texts passed in open with a
// header line. Detail and link lines are indented and do not count.
std::size_t countEntries(std::string_view report) {
  std::size_t n = 0;
  for (auto at = report.find("\n- "); at != std::string_view::npos;
       at = report.find("\n- ", at + 1)) {
    ++n;
  }
  return n;
}

// Keeps the order in which the fake recorded the requests. Tests that compare the whole list
// therefore fail on an extra, a missing or a reordered upstream request.
std::vector<std::string> targets(const FakeBasecamp& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests()) out.push_back(r.Target);
  return out;
}

// Calls the tools in process, with no service in front of them. A test uses report when the call
// has to succeed, error when it has to fail, and call when it wants to look at the result itself.
class ToolsTest : public ::testing::Test {
 protected:
  // The first origin leads to the fake. The second is a loopback address that nothing in these
  // tests serves.
  ToolsTest()
      : fake(fakeOptions()),
        app(testsupport::defaultConfig(dir.path()), Origins{fake.url(), "http://127.0.0.1:1"},
            clock) {
    // The token state is written with app.mu held. Once it is there a tool can be called at once,
    // with no sign-in first. Its account ID has to be the fake's, because the paths and links the
    // tests expect are built from that ID.
    const std::unique_lock lock(app.mu);
    app.tok = TokenState{std::string(kToken), "", 0, fake.accountID(), "Kestrel Works"};
  }

  platform::Result<std::string> call(std::string_view name, std::string_view args = "") {
    return tools::callTool(app, ctx, name, argsFrom(args));
  }

  std::string report(std::string_view name, std::string_view args = "") {
    auto r = call(name, args);
    // The streamed text is evaluated only when the check fails, so error() is not reached on a
    // successful result. After a failure the caller gets empty text, and its own comparison then
    // fails as well.
    EXPECT_TRUE(r) << name << " " << args << ": " << r.error().message;
    return r.value_or("");
  }

  std::string error(std::string_view name, std::string_view args = "") {
    auto r = call(name, args);
    EXPECT_FALSE(r) << name << " " << args << " gave a report:\n" << r.value_or("");
    // An unexpected success is recorded above together with its report; the empty text returned
    // here then differs from the message the test expects.
    return r ? std::string() : r.error().message;
  }

  // The leading colons are needed: inside the class the plain name would find this method and not
  // the free function. The same holds for localDay and stampIn below, which name their namespace.
  std::vector<std::string> targets() const { return ::targets(fake); }

  // The local day `offset` days from the clock's, and an upstream timestamp `seconds` from it.
  std::string localDay(int offset) const { return testsupport::localDay(clock.now(), offset); }
  std::string stampIn(std::int64_t seconds) const {
    return testsupport::stampIn(clock.now(), seconds);
  }

  // Counts from the construction of the fake, not from the last call. A test that makes several
  // calls has to take the count first and compare the difference.
  std::size_t requestCount() const { return fake.requests().size(); }

  // The request target of a path under the account.
  std::string path(std::string_view p) const { return fmt::format("/{}{}", fake.accountID(), p); }
  std::string projectPath(std::int64_t id) const {
    return path(fmt::format("/projects/{}.json", id));
  }

  // Web links as the fake writes them.
  std::string appLink(std::string_view p) const {
    // Uses the web origin that the fake writes into app_url, not fake.url(), which is where the
    // API requests go.
    return fmt::format("{}/{}{}", testsupport::kAppOrigin, fake.accountID(), p);
  }
  std::string projectLink(std::int64_t id) const {
    return appLink(fmt::format("/projects/{}", id));
  }
  std::string todoLink(std::int64_t project, std::int64_t id) const {
    return appLink(fmt::format("/buckets/{}/todos/{}", project, id));
  }
  std::string messageLink(std::int64_t project, std::int64_t id) const {
    return appLink(fmt::format("/buckets/{}/messages/{}", project, id));
  }

  SeededProject project(std::string name, std::optional<std::vector<DockTool>> dock = {}) {
    ProjectSeed seed;
    seed.Name = std::move(name);
    // No expected report shows a project's description, so its markup would stand out if a tool
    // began to print it.
    seed.Description =
        "<div>Spring campaign for <strong>Harbor Lights</strong> &amp; friends</div>";
    seed.Dock = std::move(dock);
    return fake.addProject(std::move(seed));
  }

  // The tools read lists in the order they were added here. The walk test depends on that, and so
  // does the order of to-dos with equal due dates.
  std::int64_t list(std::int64_t todoset, std::string name) {
    TodolistSeed seed;
    seed.Name = std::move(name);
    seed.Description = "<div>What has to happen before <em>go-live</em>.</div>";
    return fake.addTodolist(todoset, std::move(seed));
  }

  // due is a calendar date such as 2026-11-02, or nullopt for an undated to-do. Assignees are
  // reported in the order given. The description set below must not reach a report.
  std::int64_t todo(std::int64_t list, std::string content, std::optional<std::string> due,
                    std::vector<Person> assignees = {}, bool completed = false) {
    TodoSeed seed;
    seed.Content = std::move(content);
    seed.DueOn = std::move(due);
    seed.Assignees = std::move(assignees);
    seed.Completed = completed;
    seed.Creator = kRenata;
    seed.Description = "<div>Notes &amp; links:<ul><li>brief</li><li>moodboard</li></ul></div>";
    return fake.addTodo(list, std::move(seed));
  }

  // created is passed as text and not as a moment, because the message report sorts by that text
  // and prints its first ten characters as the day.
  std::int64_t message(std::int64_t board, std::string subject, std::string created,
                       Person creator = kRenata) {
    MessageSeed seed;
    seed.Subject = std::move(subject);
    seed.CreatedAt = std::move(created);
    seed.Creator = std::move(creator);
    // The body holds a mention, an image and entities, while the report shows only subject,
    // author, day and link.
    seed.Content =
        "<div>Hi all,<br><br><bc-attachment sgid=\"BAh7\" content-type=\"application/"
        "vnd.basecamp.mention\"><figure><img class=\"avatar\"><figcaption>Tomasz</figcaption>"
        "</figure></bc-attachment> &amp; team: plan v2 is in Docs &amp; Files.</div>";
    return fake.addMessage(board, std::move(seed));
  }

  std::int64_t event(std::int64_t project, EventSeed seed) {
    return fake.addEvent(project, std::move(seed));
  }

  // An event with a title and a time and nothing else: no excerpt, no link.
  std::int64_t plainEvent(std::int64_t project, std::string title, std::string createdAt) {
    EventSeed e;
    e.Title = std::move(title);
    // With no excerpt there is no details line, and with an empty app_url no link line, so each
    // such event takes exactly one line. The creator stays the seed's default, whose name the
    // expected lines spell out.
    e.SummaryExcerpt = std::nullopt;
    e.CreatedAt = std::move(createdAt);
    e.AppURL = "";
    return event(project, std::move(e));
  }

  // The order of these members matters. app is built from dir, fake and clock, so it comes after
  // them and is destroyed before them; zone comes first, so local time is settled before anything
  // below is built.
  testsupport::LocalZone zone{kZone};
  testsupport::ManualClock clock{kNow};
  testsupport::TempDir dir;
  FakeBasecamp fake;
  App app;
  platform::Context ctx;
};

// ---- Dispatch ---------------------------------------------------------------------------------

TEST_F(ToolsTest, UnknownToolNamesFailQuotedWithoutARequest) {
  // Names are matched exactly, so another case or a stray space makes a tool unknown. In the
  // message, printable characters stay as they are, accents and emoji included, while control
  // characters, U+00A0, U+200B and bytes that are not valid UTF-8 are escaped. The raw strings
  // hold those escapes as plain backslash text, and the name with a NUL byte needs its explicit
  // length of 3 to keep what follows the NUL.
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"list_projects", R"(unknown tool "list_projects")"},
      {"Basecamp_List_Projects", R"(unknown tool "Basecamp_List_Projects")"},
      {"basecamp_list_projects ", R"(unknown tool "basecamp_list_projects ")"},
      {" basecamp_find_project", R"(unknown tool " basecamp_find_project")"},
      {"", R"(unknown tool "")"},
      {"basecamp_project_status\n", R"(unknown tool "basecamp_project_status\n")"},
      {std::string("a\0b", 3), R"(unknown tool "a\x00b")"},
      {"tab\there\x7f\a\b\f\r\v", R"(unknown tool "tab\there\x7f\a\b\f\r\v")"},
      {"say \"hi\" \\o/", R"(unknown tool "say \"hi\" \\o/")"},
      {"caf\u00e9 \u00fc \U0001F680", "unknown tool \"caf\u00e9 \u00fc \U0001F680\""},
      {"zero\u200bwidth\u00a0nbsp", R"(unknown tool "zero\u200bwidth\u00a0nbsp")"},
      {"bad\xff\xfe utf8 \xc3", R"(unknown tool "bad\xff\xfe utf8 \xc3")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both project_id and query are given, so a missing argument cannot be the cause of the
    // failure.
    EXPECT_EQ(error(c.name, R"({"project_id":1,"query":"x"})"), c.error);
  }
  EXPECT_EQ(requestCount(), 0U);
}

TEST_F(ToolsTest, ProjectScopedToolsRequireAUsableProjectIDWithoutARequest) {
  const char* tools[] = {"basecamp_get_open_todos", "basecamp_get_overdue_todos",
                         "basecamp_get_recent_messages", "basecamp_get_recent_activity",
                         "basecamp_project_status"};
  // Values of another type are not converted, not even a string of digits. Numbers are cut toward
  // zero first, so 0.9 and -0.5 both become 0, and 0 counts as missing. The key must be spelled
  // exactly.
  const char* args[] = {"",
                        "{}",
                        R"({"project_id":null})",
                        R"({"project_id":"3300417852"})",
                        R"({"project_id":true})",
                        R"({"project_id":[3300417852]})",
                        R"({"project_id":{"id":3300417852}})",
                        R"({"project_id":0})",
                        R"({"project_id":0.9})",
                        R"({"project_id":-0.5})",
                        R"({"projectId":3300417852})"};
  for (const char* tool : tools) {
    for (const char* a : args) {
      SCOPED_TRACE(fmt::format("{} {}", tool, a));
      EXPECT_EQ(error(tool, a), "project_id is required");
    }
  }
  // Five tools with eleven argument texts make 55 calls, and the arguments are refused in each of
  // them before anything is sent.
  EXPECT_EQ(requestCount(), 0U);
}

TEST_F(ToolsTest, ProjectIDsAreTruncatedAndNegativeOnesRequested) {
  // Cutting goes toward zero: 123.9 becomes 123 and -7.9 becomes -7, not -8. A number too large
  // for 64 bits is held at the largest value, so 1e300 asks for project 9223372036854775807.
  // Unlike zero, a negative ID is sent upstream and it is the 404 that ends the call.
  const struct {
    const char* args;
    std::string target;
  } cases[] = {
      {R"({"project_id":123.9})", projectPath(123)},
      {R"({"project_id":-7})", projectPath(-7)},
      {R"({"project_id":-7.9})", projectPath(-7)},
      {R"({"project_id":1e300})", projectPath(INT64_MAX)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto before = requestCount();
    EXPECT_EQ(error("basecamp_get_recent_messages", c.args),
              R"(Basecamp 404 Not Found: {"status":404,"error":"Not Found"})");
    const auto seen = targets();
    // Exactly one request per case: the failed project read ends the tool before it looks for a
    // board. The check has to be fatal, since back() needs a list that is not empty.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back(), c.target);
  }
}

TEST_F(ToolsTest, FindRequiresANonBlankQueryWithoutARequest) {
  for (const char* args : {"", "{}", R"({"query":null})", R"({"query":""})", R"({"query":"   "})",
                           R"({"query":"\t\n\r \u00a0\u2003\u3000\u0085"})", R"({"query":42})",
                           R"({"query":["web"]})", R"({"Query":"web"})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(error("basecamp_find_project", args), "query is required");
  }
  EXPECT_EQ(requestCount(), 0U);
}

// ---- Project tools ----------------------------------------------------------------------------

TEST_F(ToolsTest, ListProjectsReportsNameIDStatusAndLinkOfTheFilteredProjects) {
  const auto harbor = project("Harbor Lights \u2014 Spring Campaign");
  const auto cafe = project("Caf\u00e9 Rebrand & Menu");
  ProjectSeed archived;
  archived.Name = "Warehouse move (Z\u00fcrich) \U0001F69A";
  archived.Status = "archived";
  const auto warehouse = fake.addProject(archived);
  ProjectSeed bare;
  bare.Name = "Q1 Hiring \U0001F680";
  // A null status and a missing app_url are both read as empty text. This project therefore fails
  // the default filter and appears only when the filter is off, with nothing after its dash and an
  // empty link line.
  bare.Edit = [](Value& v) {
    testsupport::setMember(v, "status", nullptr);
    testsupport::removeMember(v, "app_url");
  };
  const auto hiring = fake.addProject(bare);

  EXPECT_EQ(report("basecamp_list_projects"),
            fmt::format("Projects (2):\n"
                        "- Harbor Lights \u2014 Spring Campaign [ID {}] \u2014 active\n  {}\n"
                        "- Caf\u00e9 Rebrand & Menu [ID {}] \u2014 active\n  {}\n",
                        harbor.ID, projectLink(harbor.ID), cafe.ID, projectLink(cafe.ID)));
  // An empty status switches the filter off, whereas leaving status out means active. That is why
  // the count goes from two to four.
  EXPECT_EQ(report("basecamp_list_projects", R"({"status":""})"),
            fmt::format("Projects (4):\n"
                        "- Harbor Lights \u2014 Spring Campaign [ID {}] \u2014 active\n  {}\n"
                        "- Caf\u00e9 Rebrand & Menu [ID {}] \u2014 active\n  {}\n"
                        "- Warehouse move (Z\u00fcrich) \U0001F69A [ID {}] \u2014 archived\n  {}\n"
                        "- Q1 Hiring \U0001F680 [ID {}] \u2014 \n  \n",
                        harbor.ID, projectLink(harbor.ID), cafe.ID, projectLink(cafe.ID),
                        warehouse.ID, projectLink(warehouse.ID), hiring.ID));
  // The two calls send the same request, with no status in it: the choice between two and four
  // projects is made after the reply has arrived.
  EXPECT_EQ(targets(), std::vector<std::string>(2, path("/projects.json")));
}

TEST_F(ToolsTest, ListProjectsArgumentsFallBackAndLimitAfterTheStatusFilter) {
  // 52 active and 2 archived projects over three of the fake's pages.
  std::vector<std::int64_t> all;
  std::vector<std::int64_t> active;
  std::vector<std::int64_t> archived;
  for (int i = 0; i < 54; ++i) {
    ProjectSeed seed;
    seed.Name = fmt::format("Project {:02}", i);
    // The archived projects sit at 3 and 40, within the first fifty. A limit applied before the
    // filter would leave 48 active projects and not 50.
    seed.Status = i == 3 || i == 40 ? "archived" : "active";
    const auto id = fake.addProject(seed).ID;
    all.push_back(id);
    (seed.Status == "active" ? active : archived).push_back(id);
  }
  const auto first = [](const std::vector<std::int64_t>& ids, std::size_t n) {
    return std::vector<std::int64_t>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
  };

  // A value of the wrong type or null falls back to the default, active for status and 50 for
  // limit. A fractional limit is cut, so 53.99 lists 53; zero or less lists nothing; 1e300 lists
  // all 52 active projects. Status is compared exactly, so "Archived" and "active " match no
  // project, and arguments the tool does not know are ignored.
  const struct {
    const char* args;
    std::vector<std::int64_t> listed;
  } cases[] = {
      {"", first(active, 50)},
      {"{}", first(active, 50)},
      {R"({"status":"active","limit":50})", first(active, 50)},
      {R"({"status":7})", first(active, 50)},
      {R"({"status":null,"limit":null})", first(active, 50)},
      {R"({"status":"","limit":100})", all},
      {R"({"status":"","limit":53.99})", first(all, 53)},
      {R"({"status":"archived"})", archived},
      {R"({"status":"Archived"})", {}},
      {R"({"status":"active "})", {}},
      {R"({"limit":2.9})", first(active, 2)},
      {R"({"limit":"3"})", first(active, 50)},
      {R"({"limit":0})", {}},
      {R"({"limit":-4})", {}},
      {R"({"limit":1e300})", active},
      {R"({"limit":51,"query":"ignored","project_id":5})", first(active, 51)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string text = report("basecamp_list_projects", c.args);
    // The number in the header is what is listed after the limit, not how many projects matched: a
    // limit of 2.9 gives "Projects (2)" although 52 are active.
    EXPECT_TRUE(text.starts_with(fmt::format("Projects ({}):\n", c.listed.size()))) << text;
    EXPECT_EQ(listedIDs(text), c.listed);
  }
}

TEST_F(ToolsTest, FindMatchesLowerCasedNamesWithTheQuerysOwnWhiteSpace) {
  const auto ourSite = project("Our web site");
  const auto website = project("Website");
  const auto mobile = project("Web & Mobile");
  const auto zurich = project("Warehouse move (Z\u00fcrich)");
  // Unlike the list report, a match has no status after its ID, and no header line stands before
  // the matches.
  const auto entry = [&](const SeededProject& p, std::string_view name) {
    return fmt::format("- {} [ID {}]\n  {}\n", name, p.ID, projectLink(p.ID));
  };

  // Spaces in the query are part of what is searched for. " web" finds only the name with a space
  // before the word, "web " also finds the one where a space follows, and neither finds Website.
  // Lower-casing covers letters outside ASCII, so a capital Ü matches ü, but accents are kept and
  // "zurich" finds nothing.
  const struct {
    const char* query;
    std::string want;
  } cases[] = {
      {" web", entry(ourSite, "Our web site")},
      {"web ", entry(ourSite, "Our web site") + entry(mobile, "Web & Mobile")},
      {"WEB",
       entry(ourSite, "Our web site") + entry(website, "Website") + entry(mobile, "Web & Mobile")},
      {"ZÜRICH", entry(zurich, "Warehouse move (Z\u00fcrich)")},
      {"(z\u00fc", entry(zurich, "Warehouse move (Z\u00fcrich)")},
      {"& m", entry(mobile, "Web & Mobile")},
      {"web  site", "No matching projects found."},
      {"zurich", "No matching projects found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The query goes through the JSON encoder, so its spaces and non-ASCII letters reach the tool
    // unchanged.
    Value args = platform::json::Members{{"query", c.query}};
    EXPECT_EQ(report("basecamp_find_project", platform::json::encode(args)), c.want);
  }
  // One read of the project list for each query, the two that find nothing included.
  EXPECT_EQ(targets(), std::vector<std::string>(std::size(cases), path("/projects.json")));
}

TEST_F(ToolsTest, FindSearchesEveryProjectRegardlessOfStatusAndWithoutALimit) {
  // With two records a page, ten projects already fill the five pages that a walk reads at most.
  fake.setPageSizes({2});
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 10; ++i) {
    ProjectSeed seed;
    seed.Name = fmt::format("Campaign {}", i);
    // Projects 0, 3, 6 and 9 are trashed and are still expected in the result, because the search
    // has no status filter.
    seed.Status = i % 3 == 0 ? "trashed" : "active";
    ids.push_back(fake.addProject(seed).ID);
  }
  // Five pages of two hold ten projects; the eleventh, on page six, is not read.
  ProjectSeed late;
  late.Name = "Campaign late";
  fake.addProject(late);
  const std::string text = report("basecamp_find_project", R"({"query":"campaign"})");
  EXPECT_EQ(listedIDs(text), ids);
  EXPECT_EQ(requestCount(), 5U);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers hold freed memory back, so peaks mean little
#else
constexpr bool kSanitized = false;
#endif

// The process's peak resident memory, in bytes, since the last reset.
std::size_t peakMemory() {
  // A negative figure is raised to zero before the cast, which would otherwise turn it into a huge
  // unsigned number. The kernel gives VmHWM in units of 1024 bytes, hence the factor.
  return static_cast<std::size_t>(std::max<std::int64_t>(0, testsupport::statusFigure("VmHWM"))) *
         1024;
}

// However many records a page holds, a walk keeps only what its report can still use, and a
// page cut at the cap is refused before anything is built from it.
TEST_F(ToolsTest, WalkingHugePagesOfEmptyRecordsStaysWithinBoundedMemory) {
  if (kSanitized) GTEST_SKIP() << "peak memory is not measured under the sanitizers";
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr int kPages = 5;
  // The page consists of empty objects, which have no status, so the default filter drops them all
  // and the first case ends with "Projects (0)". At 18 MiB it stays below the 20 MiB at which the
  // last case's page is cut.
  const std::string page = testsupport::emptyObjectsPage(18 * kMiB);
  const std::string projects = path("/projects.json");
  const auto pageURL = [&](int n) { return fmt::format("{}{}?page={}", fake.url(), projects, n); };
  const struct {
    const char* name;
    std::vector<Fault> pages;
    bool ok;
    std::string result;
  } cases[] = {
      {"five linked pages of 18 MiB",
       [&] {
         // Builds the case's faults in place: one answer per page, each linking to the next by its
         // full URL.
         std::vector<Fault> faults;
         for (int n = 1; n <= kPages; ++n) {
           testsupport::HeaderFields link;
           // The last page gets no Link header, and so the walk has nothing to follow after it.
           if (n < kPages) link = {{"Link", fmt::format("<{}>; rel=\"next\"", pageURL(n + 1))}};
           faults.push_back(failing(projects, testsupport::reply(200, page, link), n));
         }
         return faults;
       }(),
       true, "Projects (0):\n"},
      {"one project with a dock of 18 MiB",
       {failing(projects,
                testsupport::reply(
                    200, R"([{"id":1,"name":"Docked","status":"active","dock":)" + page + "}]"))},
       true,
       "Projects (1):\n- Docked [ID 1] \u2014 active\n  \n"},
      {"one page cut at 20 MiB",
       {failing(projects, testsupport::reply(200, testsupport::emptyObjectsPage(24 * kMiB)))},
       false,
       "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The faults of the case before would otherwise still answer on the same path.
    fake.clearFaults();
    for (const Fault& f : c.pages) fake.inject(f);
    // Injecting comes first and the reset second. The pages the fake holds are then part of the
    // starting level, and what is measured afterwards is only what the call adds.
    testsupport::resetPeakResident();
    const std::size_t before = peakMemory();
    // Zero means that the figure could not be read. The subtraction below would then say nothing
    // about the call.
    ASSERT_GT(before, 0U);
    const auto r = call("basecamp_list_projects");
    const std::size_t growth = peakMemory() - before;
    // The figure is for the whole process, so the fake's own work of sending the pages counts
    // toward the bound as well.
    EXPECT_LT(growth, 120 * kMiB) << growth / kMiB << " MiB";
    ASSERT_EQ(static_cast<bool>(r), c.ok) << (r ? *r : r.error().message);
    EXPECT_EQ(r ? *r : r.error().message, c.result);
  }
  // Five linked pages, the page with the large dock and the cut page make seven requests. The cut
  // page is not asked for a second time.
  EXPECT_EQ(fake.requests().size(), kPages + 2U);
}

// The project lists keep nothing of a dock, but a dock that does not decode still fails them.
TEST_F(ToolsTest, ProjectListsStillCheckTheDocksTheyDoNotKeep) {
  // The second page starts with a valid dock item and fails on the next, so the check has to go
  // through the whole dock. The messages name the type and the field that did not fit.
  const struct {
    std::string page;
    std::string error;
  } cases[] = {
      {R"([{"id":1,"name":"A","status":"active","dock":"none"}])",
       "json: cannot unmarshal string into field Project.dock of type list"},
      {R"([{"id":1,"name":"A","status":"active","dock":[{"id":2},{"id":"3"}]}])",
       "json: cannot unmarshal string into field DockItem.id of type int64"},
      {R"([{"id":1,"name":"A","status":"active","dock":[[]]}])",
       "json: cannot unmarshal array into field Project.dock of type DockItem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    fake.clearFaults();
    fake.inject(failing(path("/projects.json"), testsupport::reply(200, c.page)));
    EXPECT_EQ(error("basecamp_list_projects"), c.error);
    // The query "a" would match the project's name, so without the error the project would be
    // found.
    EXPECT_EQ(error("basecamp_find_project", R"({"query":"a"})"), c.error);
  }
}

// A name cut inside an emoji, as JavaScript's JSON.stringify writes it, must not fail the list.
TEST_F(ToolsTest, AProjectNameHoldingHalfASurrogatePairIsListedWithAReplacementCharacter) {
  fake.server().route(
      "GET", path("/projects.json"),
      testsupport::reply(200, R"([{"id":1,"name":"Launch \ud83d","status":"active",)"
                              R"("app_url":"https://3.basecamp.com/1"},)"
                              R"({"id":2,"name":"Party \ud83c\udf89","status":"active",)"
                              R"("app_url":"https://3.basecamp.com/2"}])"));
  EXPECT_EQ(report("basecamp_list_projects"),
            "Projects (2):\n"
            "- Launch \xef\xbf\xbd [ID 1] \u2014 active\n  https://3.basecamp.com/1\n"
            "- Party \xf0\x9f\x8e\x89 [ID 2] \u2014 active\n  https://3.basecamp.com/2\n");
  EXPECT_EQ(report("basecamp_find_project", R"({"query":"launch"})"),
            "- Launch \xef\xbf\xbd [ID 1]\n  https://3.basecamp.com/1\n");
}

TEST_F(ToolsTest, IDsBeyondTwoToThe53AreKeptExactInPathsAndReports) {
  // Above 2 to the 53, which is 9007199254740992, a double can hold only even integers. The to-do
  // set and the list have odd IDs, so either would change if it passed through a double on its way
  // into a path: one ending in 211 would come out ending in 210 or 212.
  constexpr std::int64_t kProject = 9007199254741210;
  constexpr std::int64_t kTodoset = 9007199254741211;
  constexpr std::int64_t kList = 9007199254741213;
  // Fixed routes are used here and not seeds, because the test has to choose the IDs itself.
  auto& server = fake.server();
  const std::string acct = std::to_string(fake.accountID());
  server.route("GET", path("/projects.json"),
               testsupport::reply(200, fmt::format(R"([{{"id":{},"name":"Huge","status":"active",)"
                                                   R"("app_url":"https://3.basecamp.com/x"}}])",
                                                   kProject)));
  server.route("GET", projectPath(kProject),
               testsupport::reply(
                   200, fmt::format(R"({{"id":{},"name":"Huge","dock":[)"
                                    R"({{"name":"todoset","id":{},"enabled":true,)"
                                    R"("url":"{}/{}/buckets/{}/todosets/{}.json"}}]}})",
                                    kProject, kTodoset, fake.url(), acct, kProject, kTodoset)));
  server.route("GET", path(fmt::format("/buckets/{}/todosets/{}.json", kProject, kTodoset)),
               testsupport::reply(200, R"({"todolists_url":null})"));
  server.route("GET",
               path(fmt::format("/buckets/{}/todosets/{}/todolists.json", kProject, kTodoset)),
               testsupport::reply(200, fmt::format(R"([{{"id":{},"todos_url":""}}])", kList)));
  server.route("GET", path(fmt::format("/buckets/{}/todolists/{}/todos.json", kProject, kList)),
               testsupport::reply(200, R"([{"id":9007199254741299,"content":"Big one",)"
                                       R"("due_on":null,"app_url":"https://3.basecamp.com/t"}])"));

  EXPECT_EQ(
      report("basecamp_list_projects"),
      "Projects (1):\n- Huge [ID 9007199254741210] \u2014 active\n  https://3.basecamp.com/x\n");
  // The header says "to-dos" for a single one as well.
  EXPECT_EQ(
      report("basecamp_get_open_todos", R"({"project_id":9007199254741210})"),
      "Huge \u2014 1 open to-dos\n- Big one \u2014 due no due date\n  https://3.basecamp.com/t\n");
  EXPECT_THAT(targets(), ::testing::Contains(path(
                             fmt::format("/buckets/{}/todolists/{}/todos.json", kProject, kList))));
}

// ---- To-do tools ------------------------------------------------------------------------------

class TodoReports : public ToolsTest {
 protected:
  // Seeds seven open to-dos, two of them overdue, and two completed ones over three lists. The IDs
  // of the completed ones are not kept, because no report may show them. The list someday stays
  // empty, so that the walk also meets a list without to-dos.
  TodoReports() {
    const auto p = project("Harbor Lights \u2014 Spring Campaign");
    pid = p.ID;
    todoset = p.TodosetID;
    landing = list(p.TodosetID, "Landing page");
    print = list(p.TodosetID, "Print & signage");
    someday = list(p.TodosetID, "Someday");
    // The content holds tags, named entities, a line break with indentation and a no-break space.
    // The report shows it as one line of plain text, with the quotation marks and the ampersand
    // decoded and each run of white space turned into a single space.
    confirm = todo(landing,
                   "<div>Confirm &ldquo;final&rdquo; copy &amp; pricing\n  with "
                   "<strong>Harbor&nbsp;Lights</strong></div>",
                   localDay(1), {kRenata, kDara});
    analytics = todo(landing, "Set up analytics goals", std::nullopt);
    photographer =
        todo(landing, "Book photographer for the harbour shoot", localDay(-1), {kRenata});
    // Completed but due two days ago, so it would count as overdue if the tools looked at the date
    // alone.
    todo(landing, "Pick the hero photo", localDay(-2), {kTomasz}, true);
    // Due today, so it is open but not overdue. Words in angle brackets are removed like tags,
    // which leaves "Swap tags for on the landing page". The assignee without a name keeps a place
    // in the list, so the names read ", " and then the second one.
    swap = todo(landing, "Swap <img> tags for <picture> on the landing page", clock.todayLocal(),
                {Person{"", std::nullopt, "User"}, kTomasz});
    banner = todo(print, "Order banner proofs", localDay(-10), {kRenata});
    translate = todo(print, "\u00dcbersetzung pr\u00fcfen \u2014 DE/FR \U0001F1E9\U0001F1EA",
                     localDay(3), {kOskar});
    approve = todo(print, "Approve final print run", localDay(30));
    // An undated to-do comes first in the open report, so this one would show up near its top if
    // completed to-dos were let through.
    todo(print, "Old completed, undated", std::nullopt, {}, true);
  }

  std::int64_t pid = 0;
  std::int64_t todoset = 0;
  std::int64_t landing = 0;
  std::int64_t print = 0;
  std::int64_t someday = 0;
  std::int64_t confirm = 0;
  std::int64_t analytics = 0;
  std::int64_t photographer = 0;
  std::int64_t swap = 0;
  std::int64_t banner = 0;
  std::int64_t translate = 0;
  std::int64_t approve = 0;
};

TEST_F(TodoReports, OpenReportListsUndatedFirstThenByDueDateAcrossLists) {
  // The dates decide and not the lists: the banner, ten days late, comes from the second list and
  // still stands before the photographer from the first. An entry without assignees ends after its
  // date, with no further dash.
  const std::string want = fmt::format(
      "Harbor Lights \u2014 Spring Campaign \u2014 7 open to-dos\n"
      "- Set up analytics goals \u2014 due no due date\n  {}\n"
      "- Order banner proofs \u2014 due {} \u2014 Renata Okafor\n  {}\n"
      "- Book photographer for the harbour shoot \u2014 due {} \u2014 Renata Okafor\n  {}\n"
      "- Swap tags for on the landing page \u2014 due {} \u2014 , Tomasz Wierzba\n  {}\n"
      "- Confirm \u201cfinal\u201d copy & pricing with Harbor Lights \u2014 due {} \u2014 "
      "Renata Okafor, Dara Whitcombe\n  {}\n"
      "- \u00dcbersetzung pr\u00fcfen \u2014 DE/FR \U0001F1E9\U0001F1EA \u2014 due {} \u2014 "
      "Oskar Lindqvist\n  {}\n"
      "- Approve final print run \u2014 due {}\n  {}\n",
      todoLink(pid, analytics), localDay(-10), todoLink(pid, banner), localDay(-1),
      todoLink(pid, photographer), clock.todayLocal(), todoLink(pid, swap), localDay(1),
      todoLink(pid, confirm), localDay(3), todoLink(pid, translate), localDay(30),
      todoLink(pid, approve));
  EXPECT_EQ(report("basecamp_get_open_todos", fmt::format(R"({{"project_id":{}}})", pid)), want);
}

TEST_F(TodoReports, OverdueReportListsOnlyIncompleteToDosDueBeforeToday) {
  // Three to-dos test the edges of the rule: the one due today is not late yet, the one completed
  // is no longer late, and the undated one never becomes late.
  const std::string want = fmt::format(
      "Harbor Lights \u2014 Spring Campaign \u2014 2 overdue to-dos\n"
      "- Order banner proofs \u2014 due {} \u2014 Renata Okafor\n  {}\n"
      "- Book photographer for the harbour shoot \u2014 due {} \u2014 Renata Okafor\n  {}\n",
      localDay(-10), todoLink(pid, banner), localDay(-1), todoLink(pid, photographer));
  // The limit of 1 has no effect on this tool, and both entries are expected.
  EXPECT_EQ(
      report("basecamp_get_overdue_todos", fmt::format(R"({{"project_id":{},"limit":1}})", pid)),
      want);
}

// The moment an RFC 3339 text names.
platform::Instant instant(std::string_view rfc3339) {
  const auto t = platform::parseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  // A text that does not parse has been recorded as a failure above; the default value only lets
  // the test run on to its end.
  return t ? t->At : platform::Instant{};
}

// Overdue means due before the local date: a to-do falls due at local midnight, which in Berlin
// in November is 23:00 UTC.
TEST_F(ToolsTest, AToDoIsOverdueFromLocalMidnightAfterItsDueDay) {
  // Set on top of the fixture's zone, so the tool works out today's date in Berlin time for the
  // rest of the test.
  const testsupport::LocalZone berlin(testsupport::kBerlin);
  const auto p = project("Newsletter");
  const auto issue = list(p.TodosetID, "Issue 12");
  const auto proofread = todo(issue, "Proofread", "2026-11-02");
  const auto send = todo(issue, "Send", "2026-11-03");
  todo(issue, "Archive", "2026-11-04");
  const auto entry = [&](std::string_view content, std::string_view due, std::int64_t id) {
    return fmt::format("- {} \u2014 due {}\n  {}\n", content, due, todoLink(p.ID, id));
  };
  const auto header = [](int n) { return fmt::format("Newsletter \u2014 {} overdue to-dos\n", n); };
  const std::string none = header(0) + "No matching to-dos found.\n";
  const std::string one = header(1) + entry("Proofread", "2026-11-02", proofread);
  // The second moment is 23:00 UTC on 2 November. By the UTC date nothing would be late yet, but
  // in Berlin the 3rd has begun and the to-do due on the 2nd is listed. It stays the only one
  // through the last nanosecond of the 3rd, and the one due that day joins it at the next
  // midnight.
  const struct {
    const char* now;
    std::string want;
  } cases[] = {
      {"2026-11-02T23:59:59.999999999+01:00", none},
      {"2026-11-03T00:00:00+01:00", one},
      {"2026-11-03T15:00:00+01:00", one},
      {"2026-11-03T23:59:59+01:00", one},
      {"2026-11-03T23:59:59.999999999+01:00", one},
      {"2026-11-04T00:00:00+01:00",
       header(2) + entry("Proofread", "2026-11-02", proofread) + entry("Send", "2026-11-03", send)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    // The App was built with this clock, so setting it changes what the next call takes as now.
    // The due dates above are fixed texts and do not move with it.
    clock.set(instant(c.now));
    EXPECT_EQ(report("basecamp_get_overdue_todos", fmt::format(R"({{"project_id":{}}})", p.ID)),
              c.want);
  }
}

// Each reply leads to the next read: the project's dock to the set, the set to its lists, and each
// list to its to-dos. Lists are read one after another, and the empty one is asked for like the
// others.
TEST_F(TodoReports, WalkReadsTheProjectTheSetItsListsAndEachListInOrder) {
  (void)report("basecamp_get_overdue_todos", fmt::format(R"({{"project_id":{}}})", pid));
  const auto todos = [&](std::int64_t list) {
    return path(fmt::format("/buckets/{}/todolists/{}/todos.json", pid, list));
  };
  EXPECT_EQ(targets(),
            (std::vector<std::string>{
                projectPath(pid), path(fmt::format("/buckets/{}/todosets/{}.json", pid, todoset)),
                path(fmt::format("/buckets/{}/todosets/{}/todolists.json", pid, todoset)),
                todos(landing), todos(print), todos(someday)}));
}

TEST_F(TodoReports, LimitsTheOpenReportButNeverTheOverdueOne) {
  const struct {
    std::string tool;
    std::string args;
    std::vector<std::string> firstLines;  // the header and each entry's first line
  } cases[] = {
      {"basecamp_get_open_todos",
       R"({"limit":2.9})",
       {"Harbor Lights \u2014 Spring Campaign \u2014 2 open to-dos",
        "- Set up analytics goals \u2014 due no due date",
        fmt::format("- Order banner proofs \u2014 due {} \u2014 Renata Okafor", localDay(-10))}},
      {"basecamp_get_open_todos",
       R"({"limit":0})",
       {"Harbor Lights \u2014 Spring Campaign \u2014 0 open to-dos", "No matching to-dos found."}},
      {"basecamp_get_open_todos",
       R"({"limit":-1})",
       {"Harbor Lights \u2014 Spring Campaign \u2014 0 open to-dos", "No matching to-dos found."}},
      {"basecamp_get_overdue_todos",
       R"({"limit":0})",
       {"Harbor Lights \u2014 Spring Campaign \u2014 2 overdue to-dos",
        fmt::format("- Order banner proofs \u2014 due {} \u2014 Renata Okafor", localDay(-10)),
        fmt::format("- Book photographer for the harbour shoot \u2014 due {} \u2014 Renata Okafor",
                    localDay(-1))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    std::string args = c.args;
    // Puts the project's ID right after the opening brace, so {"limit":0} becomes
    // {"project_id":5,"limit":0}. The comma at its end needs a member to follow, so the arguments
    // of a case must not be an empty object.
    args.insert(1, fmt::format(R"("project_id":{},)", pid));
    const std::string text = report(c.tool, args);
    std::vector<std::string> firstLines;
    std::size_t start = 0;
    // Keeps the header and the first line of each entry and drops the indented link lines. Every
    // line has to end in a newline, the last one included, because start moves on to one past the
    // newline found.
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      if (!line.starts_with("  ")) firstLines.push_back(line);
      start = end + 1;
    }
    EXPECT_EQ(firstLines, c.firstLines);
    EXPECT_TRUE(text.ends_with("\n"));
  }
}

TEST_F(ToolsTest, OpenToDosDefaultToOneHundredEarliestAndTakeLimitsAboveTheCatalogueMaximum) {
  const auto p = project("Website maintenance 2026");
  // Two lists: 150 undated to-dos, then 210 overdue ones, spread over several pages each.
  const auto undatedList = list(p.TodosetID, "Backlog");
  const auto datedList = list(p.TodosetID, "Scheduled");
  for (int i = 0; i < 150; ++i) {
    todo(undatedList, fmt::format("Backlog item {}", i), std::nullopt, {kOskar});
  }
  for (int i = 0; i < 210; ++i) {
    // i % 50 spreads the due dates over 1 to 50 days ago. With 210 to-dos each day occurs at least
    // four times, so the sort meets many equal dates.
    todo(datedList, fmt::format("Scheduled item {}", i), localDay(-1 - i % 50), {kTomasz});
  }
  // There are 360 open to-dos, and the 150 undated ones come first. The default of 100 therefore
  // shows undated ones only, 155 adds five dated ones, and 500 shows all 360. The text "500" is
  // not a number and falls back to the default. The overdue tool takes no notice of limit and
  // lists 200 of the 210.
  const struct {
    std::string tool;
    std::string args;
    std::size_t listed;
    std::size_t undated;
  } cases[] = {
      {"basecamp_get_open_todos", "", 100, 100},
      {"basecamp_get_open_todos", R"("limit":"500",)", 100, 100},
      {"basecamp_get_open_todos", R"("limit":155,)", 155, 150},
      {"basecamp_get_open_todos", R"("limit":500,)", 360, 150},
      {"basecamp_get_overdue_todos", "", 200, 0},
      {"basecamp_get_overdue_todos", R"("limit":3,)", 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    const std::string text = report(c.tool, fmt::format(R"({{{}"project_id":{}}})", c.args, p.ID));
    const bool overdue = c.tool == "basecamp_get_overdue_todos";
    EXPECT_TRUE(text.starts_with(fmt::format("Website maintenance 2026 \u2014 {} {} to-dos\n",
                                             c.listed, overdue ? "overdue" : "open")));
    EXPECT_EQ(countEntries(text), c.listed);
    // Counted separately from the entries: the total alone would not tell whether the undated
    // to-dos were the ones kept under the limit.
    std::size_t undated = 0;
    for (auto at = text.find("due no due date"); at != std::string::npos;
         at = text.find("due no due date", at + 1)) {
      ++undated;
    }
    EXPECT_EQ(undated, c.undated);
    if (c.listed == 100) {
      // Equal due dates keep the order of the lists: the first hundred of the backlog.
      EXPECT_NE(text.find("\n- Backlog item 99 \u2014"), std::string::npos);
      EXPECT_EQ(text.find("\n- Backlog item 100 \u2014"), std::string::npos);
    }
    if (c.listed > c.undated) {
      // Dated entries come earliest first: the first dated one is the oldest.
      EXPECT_NE(text.find(fmt::format("due {} \u2014 Tomasz Wierzba", localDay(-50))),
                std::string::npos);
    }
  }
}

TEST_F(ToolsTest, ToDoWalkFollowsFallbackURLsBuiltFromAccountProjectAndDockIDs) {
  // The first to-do set in the dock is switched off: its url is not followed, but its ID is
  // the one the fallback lists URL is built with.
  DockTool disabledSet = dockTool("todoset", false);
  DockTool enabledSet = dockTool("todoset");
  enabledSet.Edit = [](Value& v) { testsupport::removeMember(v, "todolists_url"); };
  const auto p =
      project("Annual report",
              std::vector<DockTool>{dockTool("message_board"), disabledSet, dockTool("vault"),
                                    enabledSet, dockTool("chat"), dockTool("chat")});
  // DockIDs follows the order of the dock above: 0 is the message board, 1 the disabled set, 2 the
  // vault and 3 the enabled set.
  const std::int64_t firstSet = p.DockIDs[1];
  const std::int64_t secondSet = p.DockIDs[3];
  TodolistSeed withoutURL;
  withoutURL.Name = "Figures";
  withoutURL.Edit = [](Value& v) { testsupport::setMember(v, "todos_url", ""); };
  const auto figures = fake.addTodolist(firstSet, withoutURL);
  const auto chart = todo(figures, "Check the revenue chart", localDay(5));
  // This list belongs to the enabled set. If the lists path were built with that set's own ID, the
  // undated to-do in it would turn up in the report.
  const auto other = list(secondSet, "Never read");
  todo(other, "Hidden behind the second set", std::nullopt);

  EXPECT_EQ(report("basecamp_get_open_todos", fmt::format(R"({{"project_id":{}}})", p.ID)),
            fmt::format("Annual report \u2014 1 open to-dos\n"
                        "- Check the revenue chart \u2014 due {}\n  {}\n",
                        localDay(5), todoLink(p.ID, chart)));
  // The enabled set is read, then the lists under the first set's ID, then the to-dos of the one
  // list found there.
  EXPECT_EQ(
      targets(),
      (std::vector<std::string>{
          projectPath(p.ID), path(fmt::format("/buckets/{}/todosets/{}.json", p.ID, secondSet)),
          path(fmt::format("/buckets/{}/todosets/{}/todolists.json", p.ID, firstSet)),
          path(fmt::format("/buckets/{}/todolists/{}/todos.json", p.ID, figures))}));
}

TEST_F(ToolsTest, AListWhoseToDosCannotBeReadIsLeftOutSilently) {
  const auto p = project("Podcast season 4");
  const auto first = list(p.TodosetID, "Episodes");
  const auto broken = list(p.TodosetID, "Guests");
  const auto third = list(p.TodosetID, "Promotion");
  const auto record = todo(first, "Record episode 1", localDay(-3), {kOskar});
  todo(broken, "Invite guest", localDay(-4));
  const auto promo = todo(third, "Schedule teaser posts", std::nullopt);
  // The second list fails on its second page only: what its first page held is not shown either.
  fake.setPageSizes({1});
  // With one record per page this gives the list a second page, the one the fault below is set on.
  todo(broken, "Invite second guest", localDay(-5));
  fake.inject(failing(path(fmt::format("/buckets/{}/todolists/{}/todos.json", p.ID, broken)),
                      testsupport::serverErrorReply(), 2));

  // The header counts only what the two readable lists hold, and no line mentions the list that
  // was left out.
  EXPECT_EQ(report("basecamp_get_open_todos", fmt::format(R"({{"project_id":{}}})", p.ID)),
            fmt::format("Podcast season 4 \u2014 2 open to-dos\n"
                        "- Schedule teaser posts \u2014 due no due date\n  {}\n"
                        "- Record episode 1 \u2014 due {} \u2014 Oskar Lindqvist\n  {}\n",
                        todoLink(p.ID, promo), localDay(-3), todoLink(p.ID, record)));
}

TEST_F(ToolsTest, ToDoSetAndListReadFailuresEndTheTool) {
  const auto p = project("Trade show \u2014 Utrecht");
  list(p.TodosetID, "Booth");
  const std::string setPath = path(fmt::format("/buckets/{}/todosets/{}.json", p.ID, p.TodosetID));
  const std::string listsPath =
      path(fmt::format("/buckets/{}/todosets/{}/todolists.json", p.ID, p.TodosetID));
  // Each case breaks one step that the rest of the walk depends on, so the call fails, unlike a
  // single list whose to-dos cannot be read. An upstream error is reported as the status line, a
  // colon and the body; for the rate-limited reply nothing follows the colon. A reply of the wrong
  // shape gives the decoder's message.
  const struct {
    const char* name;
    Fault fault;
    std::string error;
  } cases[] = {
      {"project", failing(projectPath(p.ID), testsupport::notFoundReply()),
       R"(Basecamp 404 Not Found: {"status":404,"error":"Not Found"})"},
      {"to-do set", failing(setPath, testsupport::rateLimitedReply()),
       "Basecamp 429 Too Many Requests: "},
      {"lists", failing(listsPath, testsupport::serverErrorReply()),
       "Basecamp 503 Service Unavailable: <html><body><h1>503 Service Temporarily "
       "Unavailable</h1></body></html>"},
      {"lists undecodable", failing(listsPath, testsupport::reply(200, R"([{"id":"12"}])")),
       "json: cannot unmarshal string into field TodoList.id of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves only the fault of this case in force, otherwise an earlier step would go on failing
    // first.
    fake.clearFaults();
    fake.inject(c.fault);
    for (const char* tool : {"basecamp_get_open_todos", "basecamp_get_overdue_todos"}) {
      SCOPED_TRACE(tool);
      EXPECT_EQ(error(tool, fmt::format(R"({{"project_id":{}}})", p.ID)), c.error);
    }
  }
}

TEST_F(ToolsTest, AProjectWithoutAnEnabledToDoSetHasNoToDos) {
  // An enabled tool whose url is empty cannot be followed and counts as if it were not there.
  DockTool emptyURL = dockTool("todoset");
  emptyURL.URL = "";
  const struct {
    const char* name;
    std::vector<DockTool> dock;
  } cases[] = {
      {"no to-do set", {dockTool("message_board"), dockTool("vault")}},
      {"a disabled one", {dockTool("message_board"), dockTool("todoset", false)}},
      {"an enabled one without url", {emptyURL, dockTool("todoset", false)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = project("Onboarding kit", c.dock);
    const auto before = requestCount();
    for (const char* tool : {"basecamp_get_open_todos", "basecamp_get_overdue_todos"}) {
      const std::string kind = std::string_view(tool).ends_with("open_todos") ? "open" : "overdue";
      EXPECT_EQ(
          report(tool, fmt::format(R"({{"project_id":{}}})", p.ID)),
          fmt::format("Onboarding kit \u2014 0 {} to-dos\nNo matching to-dos found.\n", kind));
    }
    // One request for each of the two tools: the dock in the project's reply already shows that
    // there is nothing more to read.
    EXPECT_EQ(requestCount(), before + 2) << "only the project is read";
  }
}

// ---- Message tool -----------------------------------------------------------------------------

TEST_F(ToolsTest, MessagesAreSortedByTheirCreatedAtTextNewestFirst) {
  const auto p = project("Harbor Lights \u2014 Spring Campaign");
  const auto board = p.MessageBoardID;
  const auto kickoff = message(board, "Kickoff notes", "2026-09-30T15:02:00.000Z");
  // A subject is printed as it arrived, so its &amp; stays as written, whereas the content of a
  // to-do has its entities decoded.
  const auto plan = message(board, "Launch plan v2 \u2014 pricing &amp; timeline \U0001F680",
                            "2026-11-03T08:40:12.377Z");
  // 22:21 at -05:00 is already the 29th in UTC; the day printed is the timestamp's own.
  const auto tone = message(board, "Re: copy tone \u2014 \"friendly, not folksy\"",
                            "2026-10-28T22:21:09.806-05:00", kOskar);
  MessageSeed orphan;
  orphan.Subject = "Photos from the harbour shoot";
  orphan.CreatedAt = "2026-10-31T17:55:40.118Z";
  // Without a creator the author is empty text, and the entry keeps both dashes with nothing
  // between them.
  orphan.Edit = [](Value& v) { testsupport::removeMember(v, "creator"); };
  const auto photos = fake.addMessage(board, orphan);
  // Earlier than the next post as a moment, but later as text: the text decides.
  const auto questions =
      message(board, "Questions from Harbor Lights", "2026-11-03T01:00:00+09:00", kDara);
  // The questions post was made at 16:00 UTC on the 2nd, four hours before this one. Its text
  // begins with 2026-11-03, though, so it is listed above.
  const auto weekly = message(board, "Weekly update (w/c 26 Oct)", "2026-11-02T20:00:00Z");

  const std::string want = fmt::format(
      "Harbor Lights \u2014 Spring Campaign \u2014 recent messages\n"
      "- Launch plan v2 \u2014 pricing &amp; timeline \U0001F680 \u2014 Renata Okafor \u2014 "
      "2026-11-03\n  {}\n"
      "- Questions from Harbor Lights \u2014 Dara Whitcombe \u2014 2026-11-03\n  {}\n"
      "- Weekly update (w/c 26 Oct) \u2014 Renata Okafor \u2014 2026-11-02\n  {}\n"
      "- Photos from the harbour shoot \u2014  \u2014 2026-10-31\n  {}\n"
      "- Re: copy tone \u2014 \"friendly, not folksy\" \u2014 Oskar Lindqvist \u2014 2026-10-28\n"
      "  {}\n"
      "- Kickoff notes \u2014 Renata Okafor \u2014 2026-09-30\n  {}\n",
      messageLink(p.ID, plan), messageLink(p.ID, questions), messageLink(p.ID, weekly),
      messageLink(p.ID, photos), messageLink(p.ID, tone), messageLink(p.ID, kickoff));
  EXPECT_EQ(report("basecamp_get_recent_messages", fmt::format(R"({{"project_id":{}}})", p.ID)),
            want);
  // A limit beyond the six posts changes nothing in the report.
  EXPECT_EQ(report("basecamp_get_recent_messages",
                   fmt::format(R"({{"project_id":{},"limit":600}})", p.ID)),
            want);
}

TEST_F(ToolsTest, MessagesLimitKeepsTheNewestPosts) {
  const auto p = project("Customer interviews");
  // Seeded out of date order, so the sort has to come before the limit: the two newest are Fifth
  // and Third, not the first two seeded.
  const auto march1 = message(p.MessageBoardID, "First", "2024-03-01T09:00:00Z");
  const auto march5 = message(p.MessageBoardID, "Fifth", "2024-03-05T10:00:00Z");
  const auto march3 = message(p.MessageBoardID, "Third", "2024-03-03T08:00:00Z");
  const std::string header = "Customer interviews \u2014 recent messages\n";
  const auto entry = [&](std::string_view subject, std::string_view day, std::int64_t id) {
    return fmt::format("- {} \u2014 Renata Okafor \u2014 {}\n  {}\n", subject, day,
                       messageLink(p.ID, id));
  };
  // 2.7 is cut to 2. The text "1" is not a number and falls back to the default, which has room
  // for all three posts. Zero and negative limits leave the header with the sentence that nothing
  // was found.
  const struct {
    const char* args;
    std::string want;
  } cases[] = {
      {R"("limit":2)",
       header + entry("Fifth", "2024-03-05", march5) + entry("Third", "2024-03-03", march3)},
      {R"("limit":2.7)",
       header + entry("Fifth", "2024-03-05", march5) + entry("Third", "2024-03-03", march3)},
      {R"("limit":3)", header + entry("Fifth", "2024-03-05", march5) +
                           entry("Third", "2024-03-03", march3) +
                           entry("First", "2024-03-01", march1)},
      {R"("limit":"1")", header + entry("Fifth", "2024-03-05", march5) +
                             entry("Third", "2024-03-03", march3) +
                             entry("First", "2024-03-01", march1)},
      {R"("limit":0)", header + "No messages found.\n"},
      {R"("limit":-2)", header + "No messages found.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(report("basecamp_get_recent_messages",
                     fmt::format(R"({{"project_id":{},{}}})", p.ID, c.args)),
              c.want);
  }
}

TEST_F(ToolsTest, AProjectWithoutAnEnabledBoardGetsOneSentenceAfterOneRequest) {
  DockTool emptyURL = dockTool("message_board");
  emptyURL.URL = "";
  const struct {
    const char* name;
    std::vector<DockTool> dock;
  } cases[] = {
      {"no board", {dockTool("todoset"), dockTool("vault")}},
      {"a disabled board", {dockTool("message_board", false), dockTool("todoset")}},
      {"an enabled board without url", {emptyURL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = project("Archive digitisation", c.dock);
    const auto before = requestCount();
    // The limit of 0 does not lead to "No messages found.", because the missing board is noticed
    // first. The answer is then the sentence alone, with no header and no newline at its end.
    EXPECT_EQ(report("basecamp_get_recent_messages",
                     fmt::format(R"({{"project_id":{},"limit":0}})", p.ID)),
              "No message board enabled for this project.");
    // The project's own reply settles it, so no board and no list of posts is asked for.
    EXPECT_EQ(requestCount(), before + 1);
  }
}

TEST_F(ToolsTest, MessagesFollowTheFallbackURLOfTheFirstBoardInTheDock) {
  // The enabled board is the one read, but its reply has no usable messages_url. The path to the
  // posts is then built with the ID of the first board in the dock, here the disabled one, the
  // same rule as for to-do sets.
  DockTool enabled = dockTool("message_board");
  enabled.Edit = [](Value& v) { testsupport::setMember(v, "messages_url", nullptr); };
  const auto p = project(
      "Office & facilities",
      std::vector<DockTool>{dockTool("message_board", false), enabled, dockTool("todoset")});
  const std::int64_t firstBoard = p.DockIDs[0];
  const std::int64_t secondBoard = p.DockIDs[1];
  // This post sits on the disabled board and is the one expected. The newer post on the enabled
  // board would come first if that board's own ID were used.
  const auto shown = message(firstBoard, "Fire drill on Friday", "2026-11-01T09:00:00Z", kTomasz);
  message(secondBoard, "Never read", "2026-11-02T09:00:00Z");

  EXPECT_EQ(report("basecamp_get_recent_messages", fmt::format(R"({{"project_id":{}}})", p.ID)),
            fmt::format("Office & facilities \u2014 recent messages\n"
                        "- Fire drill on Friday \u2014 Tomasz Wierzba \u2014 2026-11-01\n  {}\n",
                        messageLink(p.ID, shown)));
  EXPECT_EQ(
      targets(),
      (std::vector<std::string>{
          projectPath(p.ID),
          path(fmt::format("/buckets/{}/message_boards/{}.json", p.ID, secondBoard)),
          path(fmt::format("/buckets/{}/message_boards/{}/messages.json", p.ID, firstBoard))}));
}

TEST_F(ToolsTest, MessageReadFailuresEndTheTool) {
  const auto p = project("Newsletter");
  message(p.MessageBoardID, "Issue 12", "2026-11-01T09:00:00Z");
  const std::string boardPath =
      path(fmt::format("/buckets/{}/message_boards/{}.json", p.ID, p.MessageBoardID));
  const std::string listPath =
      path(fmt::format("/buckets/{}/message_boards/{}/messages.json", p.ID, p.MessageBoardID));
  // The board and its posts are two separate reads, and a failure of either ends the call. The
  // upstream body is passed on unchanged in the error, even where it contains markup.
  const struct {
    const char* name;
    Fault fault;
    std::string error;
  } cases[] = {
      {"board", failing(boardPath, testsupport::notFoundReply()),
       R"(Basecamp 404 Not Found: {"status":404,"error":"Not Found"})"},
      {"posts", failing(listPath, testsupport::expiredTokenReply()),
       R"(Basecamp 401 Unauthorized: {"error":"OAuth token expired (old age). Refresh your )"
       R"(token or acquire a new one at <a href=\"https://launchpad.37signals.com/authorization/)"
       R"(new\">https://launchpad.37signals.com/authorization/new</a>"})"},
      {"posts undecodable",
       failing(listPath, testsupport::reply(200, R"([{"subject":"x","creator":"Renata"}])")),
       "json: cannot unmarshal string into field Message.creator of type Creator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearFaults();
    fake.inject(c.fault);
    EXPECT_EQ(error("basecamp_get_recent_messages", fmt::format(R"({{"project_id":{}}})", p.ID)),
              c.error);
  }
}

// ---- Activity tool ----------------------------------------------------------------------------

TEST_F(ToolsTest, ActivityReportsTheWindowInUpstreamOrderWithCleanedTitlesAndDetails) {
  const auto p = project("Harbor Lights \u2014 Spring Campaign");
  // The report prints app_url as it was written. The bucket number 1 in these links is not the
  // project's ID, so a link put together by the tool would differ.
  const auto link = [&](std::string_view rest) { return appLink(rest); };
  const std::string hourAgo = stampIn(-kHour);
  const std::string twoHoursAgo = stampIn(-2 * kHour);
  const std::string threeHoursAgo = stampIn(-3 * kHour);
  const std::string twoDaysAgo = stampIn(-2 * kDay);
  const std::string fourDaysAgo = stampIn(-4 * kDay);
  const std::string sixDaysAgo = stampIn(-6 * kDay);

  EventSeed checked;
  checked.Kind = "todo_completed";
  checked.Title = "On \u201cLanding page\u201d, Renata O. checked off a to-do";
  checked.SummaryExcerpt = "Pick the hero photo";
  checked.Creator = kRenata;
  checked.CreatedAt = twoHoursAgo;  // older than the next one: upstream order is kept
  checked.AppURL = link("/buckets/1/todos/7204419150");
  event(p.ID, checked);

  // The title loses its tags and its entity is decoded, which makes it equal to the excerpt. An
  // excerpt that only repeats the title gets no details line.
  EventSeed markup;
  markup.Title = "<p>Fix &amp; ship</p>";
  markup.SummaryExcerpt = "Fix & ship";
  markup.Creator = kOskar;
  markup.CreatedAt = hourAgo;
  markup.AppURL = link("/buckets/1/todos/7204419151");
  event(p.ID, markup);

  // The excerpt's tags go and its line break becomes a space. The values after "password:",
  // "api_key =" and "Bearer" are replaced by [REDACTED], and the words in front of them stay.
  EventSeed secret;
  secret.Kind = "comment_created";
  secret.Title = "Tomasz W. shared the staging password: hunter2";
  secret.SummaryExcerpt =
      "<div>Staging password: hunter2<br>\napi_key = sk_live_123, <em>Bearer</em> abc.def==</div>";
  secret.Creator = kTomasz;
  secret.CreatedAt = threeHoursAgo;
  secret.AppURL = link("/buckets/1/messages/7204419307#__recording_7204419500");
  event(p.ID, secret);

  // With no title and no excerpt the action is used as the title, ahead of the target. The time
  // cannot be parsed, so the event is neither too old nor shortened to a day, and "yesterday" is
  // printed in full.
  EventSeed undated;
  undated.Kind = "kanban_card_created";
  undated.Title = "";
  undated.SummaryExcerpt = std::nullopt;
  undated.Action = "Ines V. added a card";
  undated.Target = "Design review";
  undated.Creator = Person{"Ines Vallejo", std::nullopt, "User"};
  undated.CreatedAt = "yesterday";
  undated.AppURL = "";
  event(p.ID, undated);

  // One day outside the default window of seven, so it is missing from the expected text.
  EventSeed old;
  old.Title = "Eight days old";
  old.CreatedAt = stampIn(-8 * kDay);
  event(p.ID, old);

  // With no title, the cleaned excerpt takes its place, and its tab and repeated spaces become
  // single spaces. It is not shown again as details.
  EventSeed excerptOnly;
  excerptOnly.Title = "";
  excerptOnly.SummaryExcerpt = "<b>Only</b>   the\texcerpt";
  excerptOnly.CreatedAt = twoDaysAgo;
  excerptOnly.AppURL = link("/buckets/1/uploads/7204419411");
  event(p.ID, excerptOnly);

  // Nothing is left to name the event by, so the fixed words "Activity update" are used. Month 13
  // does not parse, which keeps the event in the report and its time in full length.
  EventSeed nothing;
  nothing.Kind = "";
  nothing.Action = "";
  nothing.Target = std::nullopt;
  nothing.Title = "";
  nothing.SummaryExcerpt = "";
  nothing.CreatedAt = "2026-13-01T00:00:00Z";
  nothing.Edit = [](Value& v) { testsupport::removeMember(v, "app_url"); };
  event(p.ID, nothing);

  // With the action empty too, the target names the event and goes before the kind, although a
  // kind is set.
  EventSeed targetOnly;
  targetOnly.Kind = "todolist_created";
  targetOnly.Action = "";
  targetOnly.Target = "Print & signage";
  targetOnly.Title = "";
  targetOnly.SummaryExcerpt = std::nullopt;
  targetOnly.CreatedAt = fourDaysAgo;
  targetOnly.AppURL = link("/buckets/1/todolists/7204419011");
  event(p.ID, targetOnly);

  // The kind is the last text tried before the fixed words. The null creator leaves the place
  // between the two dashes empty.
  EventSeed kindOnly;
  kindOnly.Kind = "dock_created";
  kindOnly.Action = "";
  kindOnly.Target = std::nullopt;
  kindOnly.Title = "";
  kindOnly.SummaryExcerpt = std::nullopt;
  kindOnly.CreatedAt = sixDaysAgo;
  kindOnly.Edit = [](Value& v) { testsupport::setMember(v, "creator", nullptr); };
  kindOnly.AppURL = link("/projects/1");
  event(p.ID, kindOnly);

  // The entries stand in the order they were seeded, not by time: the first event is an hour older
  // than the second. Times that parse are cut to their day.
  const std::string want = fmt::format(
      "Harbor Lights \u2014 Spring Campaign \u2014 activity from last 7 days\n"
      "- On \u201cLanding page\u201d, Renata O. checked off a to-do \u2014 Renata Okafor \u2014 "
      "{}\n"
      "  Comment/details: Pick the hero photo\n"
      "  {}\n"
      "- Fix & ship \u2014 Oskar Lindqvist \u2014 {}\n"
      "  {}\n"
      "- Tomasz W. shared the staging password: hunter2 \u2014 Tomasz Wierzba \u2014 {}\n"
      "  Comment/details: Staging password: [REDACTED] api_key = [REDACTED] Bearer [REDACTED]\n"
      "  {}\n"
      "- Ines V. added a card \u2014 Ines Vallejo \u2014 yesterday\n"
      "- Only the excerpt \u2014 Victor Cooper \u2014 {}\n"
      "  {}\n"
      "- Activity update \u2014 Victor Cooper \u2014 2026-13-01T00:00:00Z\n"
      "- Print & signage \u2014 Victor Cooper \u2014 {}\n"
      "  {}\n"
      "- dock_created \u2014  \u2014 {}\n"
      "  {}\n",
      dayOf(twoHoursAgo), link("/buckets/1/todos/7204419150"), dayOf(hourAgo),
      link("/buckets/1/todos/7204419151"), dayOf(threeHoursAgo),
      link("/buckets/1/messages/7204419307#__recording_7204419500"), dayOf(twoDaysAgo),
      link("/buckets/1/uploads/7204419411"), dayOf(fourDaysAgo),
      link("/buckets/1/todolists/7204419011"), dayOf(sixDaysAgo), link("/projects/1"));
  EXPECT_EQ(report("basecamp_get_recent_activity", fmt::format(R"({{"project_id":{}}})", p.ID)),
            want);
  // Two requests are enough: the project gives the name in the header, and the timeline gives
  // everything else.
  EXPECT_EQ(targets(),
            (std::vector<std::string>{projectPath(p.ID),
                                      path(fmt::format("/projects/{}/timeline.json", p.ID))}));
}

TEST_F(ToolsTest, ActivityCutOffMovesWithDaysAndUnparsableTimesAlwaysStay) {
  const auto p = project("Brand guidelines v3");
  const std::string future = stampIn(kHour);
  const std::string past = stampIn(-kHour);
  // 36 hours back, at 03:00 on 2 November. A window of one day starts at 15:00 on the 2nd and
  // leaves it out; a window of two days includes it.
  const std::string dayAndHalf = stampIn(-kDay - 12 * kHour);
  for (const auto& [title, created] :
       std::vector<std::pair<std::string, std::string>>{{"Future", future},
                                                        {"Past", past},
                                                        {"Day and a half", dayAndHalf},
                                                        {"Unparsable", "2026-11-03 10:00"}}) {
    plainEvent(p.ID, title, created);
  }
  const auto line = [](std::string_view title, std::string_view day) {
    return fmt::format("- {} \u2014 Victor Cooper \u2014 {}\n", title, day);
  };
  const auto header = [](std::string_view days) {
    return fmt::format("Brand guidelines v3 \u2014 activity from last {} days\n", days);
  };
  const std::string futureLine = line("Future", dayOf(future));
  const std::string pastLine = line("Past", dayOf(past));
  const std::string olderLine = line("Day and a half", dayOf(dayAndHalf));
  const std::string unparsableLine = line("Unparsable", "2026-11-03 10:00");
  // With 0 days the window starts now, so only the future event and the one without a usable time
  // remain. With -1 it starts tomorrow at 15:00 and even the event an hour ahead is dropped.
  // Values beyond 64 bits are held at the nearest end of the range, and the header prints that
  // number. The text "1" falls back to 7 days, and limit is applied after the window.
  const struct {
    const char* args;
    std::string want;
  } cases[] = {
      {R"("days":0)", header("0") + futureLine + unparsableLine},
      {R"("days":0.9)", header("0") + futureLine + unparsableLine},
      {R"("days":-1)", header("-1") + unparsableLine},
      {R"("days":-1e300)", header("-9223372036854775808") + unparsableLine},
      {R"("days":1)", header("1") + futureLine + pastLine + unparsableLine},
      {R"("days":2)", header("2") + futureLine + pastLine + olderLine + unparsableLine},
      {R"("days":1e300)",
       header("9223372036854775807") + futureLine + pastLine + olderLine + unparsableLine},
      {R"("days":"1")", header("7") + futureLine + pastLine + olderLine + unparsableLine},
      {R"("days":2,"limit":2)", header("2") + futureLine + pastLine},
      {R"("days":2,"limit":0)", header("2") + "No recent activity found.\n"},
      {R"("days":2,"limit":-1)", header("2") + "No recent activity found.\n"},
      {R"("days":-1,"limit":"0")", header("-1") + unparsableLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(report("basecamp_get_recent_activity",
                     fmt::format(R"({{"project_id":{},{}}})", p.ID, c.args)),
              c.want);
  }
}

// The window starts at the same local wall-clock time `days` calendar days back, to the
// nanosecond; an event exactly at its start is in it.
TEST_F(ToolsTest, ActivityWindowStartsExactlyAtTheCutoffAndKeepsEventsAtIt) {
  const struct {
    const char* name;
    const char* tz;
    const char* now;
    int days;
    // Created just after, exactly at and just before the cutoff, as upstream writes them.
    const char* after;
    const char* at;
    const char* before;
  } cases[] = {
      {"a nanosecond either side", kZone, "2026-11-03T15:00:00.5Z", 1,
       "2026-11-02T15:00:00.500000001Z", "2026-11-02T15:00:00.500Z",
       "2026-11-02T15:00:00.499999999Z"},
      {"a second either side", kZone, "2026-11-03T15:00:00Z", 7, "2026-10-27T15:00:01Z",
       "2026-10-27T15:00:00.000Z", "2026-10-27T14:59:59Z"},
      {"no days: from now on", kZone, "2026-11-03T15:00:00Z", 0, "2026-11-03T15:00:00.000000001Z",
       "2026-11-03T15:00:00Z", "2026-11-03T14:59:59.999999999Z"},
      // The day back across the autumn change is 25 hours long; the cutoff is written in
      // another offset than the event at it.
      {"across a daylight-saving change", testsupport::kBerlin, "2026-10-25T12:00:00+01:00", 1,
       "2026-10-24T10:00:01Z", "2026-10-24T12:00:00+02:00", "2026-10-24T09:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The start of the window is worked out in local time, so the zone must be set before the
    // call. In the last case noon in Berlin on 25 October is 11:00 UTC, and noon the day before is
    // 10:00 UTC. Going back 24 hours would give 11:00 UTC and wrongly drop the event at 10:00:01.
    const testsupport::LocalZone local(c.tz);
    clock.set(instant(c.now));
    // Each case gets its own project, so the events of earlier cases, which have the same titles,
    // do not mix in.
    const auto p = project("Brand guidelines v3");
    for (const auto& [title, created] :
         {std::pair{"After", c.after}, std::pair{"At", c.at}, std::pair{"Before", c.before}}) {
      plainEvent(p.ID, title, created);
    }
    // Only the event before the start is missing. The days printed are the first ten characters of
    // each timestamp, in whatever offset it was written.
    EXPECT_EQ(report("basecamp_get_recent_activity",
                     fmt::format(R"({{"project_id":{},"days":{}}})", p.ID, c.days)),
              fmt::format("Brand guidelines v3 \u2014 activity from last {} days\n"
                          "- After \u2014 Victor Cooper \u2014 {}\n"
                          "- At \u2014 Victor Cooper \u2014 {}\n",
                          c.days, std::string_view(c.after).substr(0, 10),
                          std::string_view(c.at).substr(0, 10)));
  }
}

TEST_F(ToolsTest, ActivityReadsAtMostFiveTimelinePages) {
  const auto p = project("Support rota");
  fake.setPageSizes({2});
  // One minute apart and well inside the seven days, so an event can be missing only because its
  // page was not read: events 10 and 11 lie on page six.
  for (int i = 0; i < 12; ++i) {
    plainEvent(p.ID, fmt::format("Event {}", i), stampIn(-i * 60));
  }
  const std::string text =
      report("basecamp_get_recent_activity", fmt::format(R"({{"project_id":{}}})", p.ID));
  EXPECT_EQ(countEntries(text), 10U);
  EXPECT_NE(text.find("- Event 9 "), std::string::npos);
  EXPECT_EQ(text.find("- Event 10 "), std::string::npos);
  EXPECT_EQ(requestCount(), 6U);  // the project and five pages
}

TEST_F(ToolsTest, ActivityTimelineFailuresEndTheTool) {
  const auto p = project("Internal: IT refresh");
  const std::string timeline = path(fmt::format("/projects/{}/timeline.json", p.ID));
  // The first page can still be read, but the events on it are not reported. Unlike a single to-do
  // list, a timeline read in part fails the whole call.
  fake.inject(failing(timeline, testsupport::rateLimitedReply(), 2));
  fake.setPageSizes({1});
  for (int i = 0; i < 3; ++i) {
    EventSeed e;
    e.CreatedAt = stampIn(-i * 60);
    event(p.ID, e);
  }
  EXPECT_EQ(error("basecamp_get_recent_activity", fmt::format(R"({{"project_id":{}}})", p.ID)),
            "Basecamp 429 Too Many Requests: ");
}

// ---- Status snapshot --------------------------------------------------------------------------

class StatusReports : public ToolsTest {
 protected:
  // Seeds three open to-dos, one of them overdue, two messages and one event inside the window. A
  // completed to-do and an event eight days old must stay out of each section. The paths are kept
  // for the tests that make one of these reads fail.
  StatusReports() {
    const auto p = project("Harbor Lights \u2014 Spring Campaign");
    pid = p.ID;
    todosetPath = path(fmt::format("/buckets/{}/todosets/{}.json", pid, p.TodosetID));
    boardPath = path(fmt::format("/buckets/{}/message_boards/{}.json", pid, p.MessageBoardID));
    timelinePath = path(fmt::format("/projects/{}/timeline.json", pid));
    const auto landing = list(p.TodosetID, "Landing page");
    analytics = todo(landing, "Set up analytics goals", std::nullopt);
    banner = todo(landing, "Order banner proofs", localDay(-10), {kRenata});
    faq = todo(landing, "Draft FAQ section", localDay(5));
    todo(landing, "Moodboard sign-off", localDay(-20), {kRenata}, true);
    kickoff = message(p.MessageBoardID, "Kickoff notes", "2026-09-30T15:02:00.000Z");
    plan = message(p.MessageBoardID, "Launch plan v2", "2026-11-03T08:40:12.377Z", kDara);
    // Kept as a member because activitySection prints its day.
    recent = stampIn(-kHour);
    EventSeed comment;
    comment.Kind = "comment_created";
    comment.Title = "Tomasz W. commented on \u201cLaunch plan v2\u201d";
    // The tags are removed and &hellip; is decoded to a single character, as activitySection
    // expects.
    comment.SummaryExcerpt = "<div>Dates look fine, but the teaser clashes &hellip;</div>";
    comment.Creator = kTomasz;
    comment.CreatedAt = recent;
    comment.AppURL = messageLink(pid, plan) + "#__recording_7204419500";
    event(pid, comment);
    EventSeed old;
    old.Title = "Eight days ago";
    old.CreatedAt = stampIn(-8 * kDay);
    event(pid, old);
  }

  // The section builders spell out what each part of the snapshot should say, so that a test can
  // join them or leave one out where its reads fail.
  std::string heading() const {
    return fmt::format(
        "LIVE BASECAMP STATUS\nProject: Harbor Lights \u2014 Spring Campaign [ID {}]\n", pid);
  }
  std::string openSection() const {
    return fmt::format(
        "Harbor Lights \u2014 Spring Campaign \u2014 3 open to-dos\n"
        "- Set up analytics goals \u2014 due no due date\n  {}\n"
        "- Order banner proofs \u2014 due {} \u2014 Renata Okafor\n  {}\n"
        "- Draft FAQ section \u2014 due {}\n  {}\n",
        todoLink(pid, analytics), localDay(-10), todoLink(pid, banner), localDay(5),
        todoLink(pid, faq));
  }
  std::string overdueSection() const {
    return fmt::format(
        "Harbor Lights \u2014 Spring Campaign \u2014 1 overdue to-dos\n"
        "- Order banner proofs \u2014 due {} \u2014 Renata Okafor\n  {}\n",
        localDay(-10), todoLink(pid, banner));
  }
  std::string messagesSection() const {
    return fmt::format(
        "Harbor Lights \u2014 Spring Campaign \u2014 recent messages\n"
        "- Launch plan v2 \u2014 Dara Whitcombe \u2014 2026-11-03\n  {}\n"
        "- Kickoff notes \u2014 Renata Okafor \u2014 2026-09-30\n  {}\n",
        messageLink(pid, plan), messageLink(pid, kickoff));
  }
  std::string activitySection() const {
    return fmt::format(
        "Harbor Lights \u2014 Spring Campaign \u2014 activity from last 7 days\n"
        "- Tomasz W. commented on \u201cLaunch plan v2\u201d \u2014 Tomasz Wierzba \u2014 {}\n"
        "  Comment/details: Dates look fine, but the teaser clashes \u2026\n"
        "  {}#__recording_7204419500\n",
        dayOf(recent), messageLink(pid, plan));
  }
  std::string status() {
    return report("basecamp_project_status", fmt::format(R"({{"project_id":{}}})", pid));
  }

  std::int64_t pid = 0;
  std::string todosetPath;
  std::string boardPath;
  std::string timelinePath;
  std::int64_t analytics = 0;
  std::int64_t banner = 0;
  std::int64_t faq = 0;
  std::int64_t kickoff = 0;
  std::int64_t plan = 0;
  std::string recent;
};

TEST_F(StatusReports, JoinsTheFourSectionsUnderTheHeading) {
  // Each section ends in a newline of its own, and the "\n\n" between two sections adds two empty
  // lines. Nothing is added after the last one.
  EXPECT_EQ(status(), heading() + openSection() + "\n\n" + overdueSection() + "\n\n" +
                          messagesSection() + "\n\n" + activitySection());
  // Every section reads the project afresh: 1 + 4 + 4 + 3 + 2 requests.
  const auto seen = targets();
  // The heading reads the project. Each to-do section reads the project, the set, its lists and
  // the one list; the messages read the project, the board and the posts; the activity reads the
  // project and the timeline.
  EXPECT_EQ(seen.size(), 14U);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), projectPath(pid)), 5);
}

TEST_F(StatusReports, AFailingSectionIsLeftEmptyAndTheCallStillSucceeds) {
  // A section that fails becomes empty text but keeps its separators. With all four gone, six
  // newlines follow the heading's own. The to-do set serves two sections, so its failure empties
  // both.
  const struct {
    const char* name;
    std::vector<std::string> failingPaths;
    std::string want;
  } cases[] = {
      {"timeline",
       {timelinePath},
       heading() + openSection() + "\n\n" + overdueSection() + "\n\n" + messagesSection() + "\n\n"},
      {"to-do set",
       {todosetPath},
       heading() + "\n\n" + "\n\n" + messagesSection() + "\n\n" + activitySection()},
      {"message board",
       {boardPath},
       heading() + openSection() + "\n\n" + overdueSection() + "\n\n" + "\n\n" + activitySection()},
      {"everything but the project",
       {todosetPath, boardPath, timelinePath},
       fmt::format("LIVE BASECAMP STATUS\nProject: Harbor Lights \u2014 Spring Campaign [ID {}]\n"
                   "\n\n\n\n\n\n",
                   pid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the sections that failed in the case before would stay empty in this one.
    fake.clearFaults();
    for (const auto& failingPath : c.failingPaths) {
      fake.inject(failing(failingPath, testsupport::serverErrorReply()));
    }
    EXPECT_EQ(status(), c.want);
  }
}

TEST_F(StatusReports, OnlyAFailedProjectFetchFailsTheCall) {
  fake.inject(failing(projectPath(pid), testsupport::serverErrorReply(), 0));
  EXPECT_EQ(error("basecamp_project_status", fmt::format(R"({{"project_id":{}}})", pid)),
            "Basecamp 503 Service Unavailable: <html><body><h1>503 Service Temporarily "
            "Unavailable</h1></body></html>");
  // The heading needs the project's name, so that read comes first, and its failure ends the call
  // before any section starts.
  EXPECT_EQ(requestCount(), 1U);
}

TEST_F(ToolsTest, StatusOfAProjectWithoutBoardOrToDosStillHasEverySection) {
  // The to-do set is switched on but has no lists, whereas the message board is switched off.
  // These are two different ways for a section to have nothing to show.
  const auto p =
      project("Kestrel Works HQ", std::vector<DockTool>{dockTool("message_board", false),
                                                        dockTool("todoset"), dockTool("schedule")});
  // Used as a format string twice, for the open and the overdue section. It is not a compile-time
  // constant, which is why fmt::runtime is needed.
  const std::string empty = "Kestrel Works HQ \u2014 0 {} to-dos\nNo matching to-dos found.\n";
  EXPECT_EQ(report("basecamp_project_status", fmt::format(R"({{"project_id":{}}})", p.ID)),
            fmt::format("LIVE BASECAMP STATUS\nProject: Kestrel Works HQ [ID {}]\n", p.ID) +
                fmt::format(fmt::runtime(empty), "open") + "\n\n" +
                fmt::format(fmt::runtime(empty), "overdue") + "\n\n" +
                "No message board enabled for this project.\n\n" +
                "Kestrel Works HQ \u2014 activity from last 7 days\nNo recent activity found.\n");
}

TEST_F(ToolsTest, StatusUsesItsOwnLimitsWhateverTheArguments) {
  const auto p = project("Pricing page experiment");
  const auto backlog = list(p.TodosetID, "Backlog");
  for (int i = 0; i < 2; ++i) todo(backlog, fmt::format("Undated {}", i), std::nullopt);
  // Makes 32 open and 30 overdue to-dos, so both sections have more than the 25 they may show.
  for (int i = 0; i < 30; ++i) todo(backlog, fmt::format("Late {}", i), localDay(-1 - i));
  for (int i = 0; i < 7; ++i) {
    message(p.MessageBoardID, fmt::format("Post {}", i),
            fmt::format("2026-11-{:02}T09:00:00Z", i + 1));
  }
  // All twenty events lie within the last 19 hours, so it is the section's limit and not the
  // window that leaves 15.
  for (int i = 0; i < 20; ++i) {
    plainEvent(p.ID, fmt::format("Event {}", i), stampIn(-i * kHour));
  }
  // If limit 1 or days 0 had an effect, the headers and the counts below would differ.
  const std::string text = report("basecamp_project_status",
                                  fmt::format(R"({{"project_id":{},"limit":1,"days":0}})", p.ID));

  // Each section's header and how many entries follow it before the next header.
  const std::string headers[] = {"Pricing page experiment \u2014 25 open to-dos\n",
                                 "Pricing page experiment \u2014 25 overdue to-dos\n",
                                 "Pricing page experiment \u2014 recent messages\n",
                                 "Pricing page experiment \u2014 activity from last 7 days\n"};
  const std::size_t entries[] = {25, 25, 5, 15};
  // The search for a header starts where the one before was found, so the sections must come in
  // this order as well as be there.
  std::size_t from = 0;
  for (std::size_t i = 0; i < std::size(headers); ++i) {
    SCOPED_TRACE(headers[i]);
    const auto at = text.find(headers[i], from);
    ASSERT_NE(at, std::string::npos) << text;
    // A section reaches to the next header, and the last one to the end of the text.
    const auto next = i + 1 < std::size(headers) ? text.find(headers[i + 1], at) : text.size();
    EXPECT_EQ(countEntries(std::string_view(text).substr(at, next - at)), entries[i]);
    from = at;
  }
  EXPECT_NE(text.find("- Undated 1 \u2014 due no due date\n"), std::string::npos);
  // After the two undated to-dos the open section has room for 23 dated ones, and the oldest come
  // first. Item 22, due 23 days ago, is among them.
  EXPECT_NE(text.find(fmt::format("- Late 22 \u2014 due {}\n", localDay(-23))), std::string::npos);
  // The posts are dated 1 to 7 November. The five newest are posts 6 down to 2, so post 1 is the
  // newest of those left out.
  EXPECT_NE(text.find("- Post 2 \u2014 Renata Okafor \u2014 2026-11-03\n"), std::string::npos);
  EXPECT_EQ(text.find("- Post 1 "), std::string::npos);
}

// ---- Reports of the recorded account ----------------------------------------------------------

// The whole reports of the fixture account, one file each, as the end-to-end tool test also
// expects them from the testbed. With QUILLMERE_WRITE_REPORTS=1 the files are written instead.
TEST(GoldenReports, EachToolReportsTheFixtureAccountAsItsFileSays) {
  const std::string dir = std::string(QUILLMERE_FIXTURES_DIR) + "/reports/";
  // A missing file is read as empty text, which does not parse, so the check below stops the test.
  const auto cases = platform::json::parse(testsupport::readFile(dir + "cases.json").value_or(""));
  ASSERT_TRUE(cases) << dir << "cases.json: " << cases.error().message;
  // The clock and the zone come from the list of cases, because dates in the stored reports depend
  // on both. find gives a null pointer for a member that is missing, hence the checks before use.
  const Value* now = cases->find("now");
  const Value* tz = cases->find("tz");
  const Value* reports = cases->find("reports");
  ASSERT_TRUE(now != nullptr && now->isString() && tz != nullptr && tz->isString() &&
              reports != nullptr && reports->isArray());
  const char* writing = std::getenv("QUILLMERE_WRITE_REPORTS");  // NOLINT(concurrency-mt-unsafe)
  const bool write = writing != nullptr && std::string_view(writing) == "1";

  const testsupport::LocalZone zone(tz->asString().c_str());
  const auto at = platform::parseRFC3339(now->asString());
  ASSERT_TRUE(at) << now->asString();
  const testsupport::ManualClock clock(at->At);
  // The App's token below is taken from these same options, so it is the one the fake was built
  // with.
  const FakeBasecampOptions options;
  FakeBasecamp fake(options);
  fake.seedFixtures();
  const testsupport::TempDir tokenDir;
  App app(testsupport::defaultConfig(tokenDir.path()), Origins{fake.url(), "http://127.0.0.1:1"},
          clock);
  app.tok = TokenState{options.Token, "", 0, testsupport::kFixtureAccountID, "Kestrel Works"};

  ASSERT_FALSE(reports->asArray().empty());
  // Collects the names of the files used, first to notice a file named twice and later to find
  // files that no case mentions.
  std::set<std::string> listed;
  for (const Value& c : reports->asArray()) {
    const Value* file = c.find("file");
    const Value* tool = c.find("tool");
    const Value* arguments = c.find("arguments");
    ASSERT_TRUE(file != nullptr && file->isString() && tool != nullptr && tool->isString() &&
                arguments != nullptr)
        << platform::json::encode(c);
    SCOPED_TRACE(file->asString());
    EXPECT_TRUE(listed.insert(file->asString()).second) << "listed twice";
    platform::json::Map args;
    ASSERT_TRUE(platform::json::decode(*arguments, args));
    const auto r = tools::callTool(app, platform::Context{}, tool->asString(), args);
    ASSERT_TRUE(r) << r.error().message;
    // Writing comes before the comparison, so a writing run compares each report with the file it
    // has just produced.
    if (write) testsupport::writeFile(dir + file->asString(), *r);
    // A missing file gives a text that says so, and the comparison then fails with a readable
    // reason.
    EXPECT_EQ(*r, testsupport::readFile(dir + file->asString()).value_or("(no such file)"));
  }
  // A report whose call left the list must not linger as if it were still checked.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The list of cases is the one file here that is not a report. A leftover report fails in a
    // writing run too, since nothing in this test deletes files.
    const std::string name = entry.path().filename().string();
    if (name != "cases.json") {
      EXPECT_TRUE(listed.contains(name)) << name << " is not in cases.json";
    }
  }
}

// ---- Through the real endpoint ----------------------------------------------------------------

class ToolsOverMCP : public ::testing::Test {
 protected:
  // The same setup as in ToolsTest, but the App belongs to a running service and gets its token
  // through it. No manual clock is passed in, and the tests here expect no dates.
  ToolsOverMCP()
      : fake(fakeOptions()),
        service(testsupport::defaultConfig(dir.path()), Origins{fake.url(), "http://127.0.0.1:1"}) {
    const std::unique_lock lock(service.app().mu);
    service.app().tok = TokenState{std::string(kToken), "", 0, fake.accountID(), "Kestrel Works"};
  }

  // params is put into the request as raw JSON, so a test can also leave out arguments or send
  // null.
  static std::string toolsCall(std::string_view params) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}}})", params);
  }

  // The isError flag and the one text of a tools/call reply.
  std::pair<bool, std::string> callOverHTTP(std::string_view params) {
    const auto reply = testsupport::request(
        service.port(), testsupport::buildRequest("POST", "/mcp", toolsCall(params),
                                                  "Content-Type: application/json\r\n"));
    // A reply that cannot be used is recorded as a failure, and the caller gets false and empty
    // text, so the comparisons that follow fail without reading anything missing.
    if (!reply) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    // A tool that fails still answers with status 200. Only the isError flag tells its reply from
    // a report.
    EXPECT_EQ(reply->status, 200);
    const auto v = platform::json::parse(reply->body);
    if (!v) {
      ADD_FAILURE() << reply->body;
      return {};
    }
    const Value* result = v->find("result");
    const Value* isError = result != nullptr ? result->find("isError") : nullptr;
    const Value* content = result != nullptr ? result->find("content") : nullptr;
    // The shape is checked in full before the first item is used. A reply with no content item or
    // with several is a failure.
    if (isError == nullptr || content == nullptr || !content->isArray() ||
        content->asArray().size() != 1) {
      ADD_FAILURE() << reply->body;
      return {};
    }
    const Value* text = content->asArray()[0].find("text");
    return {isError->asBool(), text != nullptr ? text->asString() : std::string()};
  }

  // service is built from dir and fake, so it is declared after them and is destroyed before them.
  testsupport::TempDir dir;
  FakeBasecamp fake;
  testsupport::RunningService service;
};

TEST_F(ToolsOverMCP, ArgumentsDecodedFromJSONReachTheTools) {
  const auto ourSite = fake.addProject(named("Our web site"));
  const auto website = fake.addProject(named("Website"));
  const auto link = [&](std::int64_t id) {
    return fmt::format("{}/{}/projects/{}", testsupport::kAppOrigin, fake.accountID(), id);
  };
  // Leaving out arguments and sending null both mean no arguments. A tool's error becomes the text
  // of the reply with "Error: " in front. The \t inside the raw JSON arrives as a real tab, which
  // still makes a query blank and is escaped again when an unknown name is quoted.
  const struct {
    const char* params;
    bool isError;
    std::string text;
  } cases[] = {
      {R"({"name":"basecamp_find_project","arguments":{"query":" web"}})", false,
       fmt::format("- Our web site [ID {}]\n  {}\n", ourSite.ID, link(ourSite.ID))},
      {R"({"name":"basecamp_list_projects","arguments":{"limit":1.9}})", false,
       fmt::format("Projects (1):\n- Our web site [ID {}] \u2014 active\n  {}\n", ourSite.ID,
                   link(ourSite.ID))},
      {R"({"name":"basecamp_list_projects"})", false,
       fmt::format("Projects (2):\n- Our web site [ID {}] \u2014 active\n  {}\n"
                   "- Website [ID {}] \u2014 active\n  {}\n",
                   ourSite.ID, link(ourSite.ID), website.ID, link(website.ID))},
      {R"({"name":"basecamp_list_projects","arguments":null})", false,
       fmt::format("Projects (2):\n- Our web site [ID {}] \u2014 active\n  {}\n"
                   "- Website [ID {}] \u2014 active\n  {}\n",
                   ourSite.ID, link(ourSite.ID), website.ID, link(website.ID))},
      {R"({"name":"basecamp_get_open_todos","arguments":{"project_id":"3300417852"}})", true,
       "Error: project_id is required"},
      {R"({"name":"basecamp_project_status"})", true, "Error: project_id is required"},
      {R"({"name":"basecamp_find_project","arguments":{"query":" \t"}})", true,
       "Error: query is required"},
      {R"({"name":"basecamp_get_recent_messages","arguments":{"project_id":9007199254740993}})",
       true, R"(Error: Basecamp 404 Not Found: {"status":404,"error":"Not Found"})"},
      {R"({"name":"basecamp_list_projects\t","arguments":{}})", true,
       R"(Error: unknown tool "basecamp_list_projects\t")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const auto [isError, text] = callOverHTTP(c.params);
    EXPECT_EQ(isError, c.isError);
    EXPECT_EQ(text, c.text);
  }
  // This ID is 2 to the 53 plus 1. Read as a double it would end in 992, and the request would
  // name another project.
  EXPECT_THAT(targets(fake), ::testing::Contains(fmt::format("/{}/projects/9007199254740993.json",
                                                             fake.accountID())));
}

TEST_F(ToolsOverMCP, AClientThatHangsUpCancelsTheUpstreamRequestsOfItsCall) {
  const auto p = fake.addProject(named("Slow project"));
  const std::string setPath =
      fmt::format("/{}/buckets/{}/todosets/{}.json", fake.accountID(), p.ID, p.TodosetID);
  // The delayed reply to the to-do set holds the status call inside its first section, so that the
  // client can hang up while an upstream request is under way.
  Fault slow;
  slow.Path = setPath;
  slow.Delay = 30s;
  fake.inject(slow);
  // Shared with the fake's threads, which may still call the observer after this test's frame
  // is gone: nothing on the stack is captured.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool setRequested = false;
  };
  const auto seen = std::make_shared<Seen>();
  fake.onRequest([seen, setPath](const testsupport::RecordedRequest& r) {
    // The two project reads come first and are passed over; only the request that will hang counts
    // as the signal.
    if (r.Path != setPath) return;
    const std::lock_guard lock(seen->mu);
    seen->setRequested = true;
    seen->cv.notify_all();
  });

  testsupport::RawConnection conn(service.port());
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.send(
      testsupport::buildRequest("POST", "/mcp",
                                toolsCall(fmt::format(R"({{"name":"basecamp_project_status",)"
                                                      R"("arguments":{{"project_id":{}}}}})",
                                                      p.ID)),
                                "Content-Type: application/json\r\n")));
  {
    // The predicate makes this work in either order: if the request has already arrived, the wait
    // returns at once. The inner block lets go of the mutex before the test goes on.
    std::unique_lock lock(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lock, 10s, [&] { return seen->setRequested; }));
  }
  // Closing has to wait until the upstream request is known to be under way. Closed earlier, the
  // call might end before there was a transfer to cancel.
  conn.close();

  // The fake's wait ends because the service dropped the transfer, long before its 30 s.
  EXPECT_TRUE(fake.server().waitForDropped(1, 10s));
  // The requests are compared only after the service has written its log line, so that the list is
  // read once the call is over.
  ASSERT_TRUE(service.waitForLogLines(1, 10s));
  // The sections after the cancelled one send nothing: the project twice and the to-do set.
  EXPECT_EQ(targets(fake),
            (std::vector<std::string>{fmt::format("/{}/projects/{}.json", fake.accountID(), p.ID),
                                      fmt::format("/{}/projects/{}.json", fake.accountID(), p.ID),
                                      setPath}));
  // The service goes on serving.
  fake.clearFaults();
  // A new connection to the same service. The fault is gone, and the limit of 0 gives a fixed text
  // that does not depend on the time.
  const auto [isError, text] = callOverHTTP(
      fmt::format(R"({{"name":"basecamp_get_recent_messages","arguments":{{"project_id":{},)"
                  R"("limit":0}}}})",
                  p.ID));
  EXPECT_FALSE(isError);
  EXPECT_EQ(text, "Slow project \u2014 recent messages\nNo messages found.\n");
}

}  // namespace
