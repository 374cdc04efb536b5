#pragma once

// A fake of the Basecamp API on a FakeServer, close to the real service where clients can trip:
// geared page sizes, a Link header with an absolute URL on every page but the last,
// X-Total-Count, the legacy /buckets/{project}/... URLs inside records, realistic record shapes,
// 401 for a wrong token and 400 without a User-Agent. Records are seeded through a small API or
// loaded from the recorded fixtures; failures are injected per path and page.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "support/fake_server.hpp"

namespace testsupport {

// The origin the fixtures (and the records of the fake before serving) are written with; every
// body and Link header is rewritten to the fake's own origin on the way out.
inline constexpr std::string_view kRealAPIOrigin = "https://3.basecampapi.com";
// The web app's origin: app_url values point there and are never rewritten.
inline constexpr std::string_view kAppOrigin = "https://3.basecamp.com";
// The account and main project of the fixtures in tests/fixtures/basecamp.
inline constexpr std::int64_t kFixtureAccountID = 310487265;
inline constexpr std::int64_t kFixtureProjectID = 3300417852;

// The text of tests/fixtures/basecamp/<name>, with the real API origin replaced by `origin`.
// Throws std::runtime_error when the file cannot be read.
[[nodiscard]] std::string fixtureText(std::string_view name,
                                      std::string_view origin = kRealAPIOrigin);

// Every occurrence of `from` in text replaced by `to`.
[[nodiscard]] std::string replaceAll(std::string_view text, std::string_view from,
                                     std::string_view to);

// Changes a generated record before it is served: drop a key, give an id the wrong type, ...
using RecordEdit = std::function<void(platform::json::Value&)>;

// Sets key in a JSON object: replaces the value of every member with that key, or appends one.
void setMember(platform::json::Value& object, std::string_view key, platform::json::Value value);
// Removes every member with that key from a JSON object.
void removeMember(platform::json::Value& object, std::string_view key);

// The JSON text of v with object members in their stored order (json::encode sorts them) and
// number literals as they were read.
[[nodiscard]] std::string encodeOrdered(const platform::json::Value& v);

// A hostile page: a JSON array of empty objects, about `bytes` long.
[[nodiscard]] std::string emptyObjectsPage(std::size_t bytes);

// Canned answers of the real API (bodies and headers as it sends them).
[[nodiscard]] FakeReply expiredTokenReply();  // 401, JSON error with an HTML link inside
[[nodiscard]] FakeReply notFoundReply();      // 404 {"status":404,"error":"Not Found"}
[[nodiscard]] FakeReply rateLimitedReply(int retryAfterSeconds = 7);  // 429, empty body
[[nodiscard]] FakeReply serverErrorReply();                           // 503, HTML proxy page
[[nodiscard]] FakeReply missingUserAgentReply();                      // 400, empty body

// A person as records embed them (creator, assignees); people of the same name share one ID.
struct Person {
  std::string Name = "Victor Cooper";
  std::optional<std::string> Email = "victor@example.com";  // nullopt: null, as for bots
  std::string Type = "User";                                // personable_type
};

// One tool of a project's dock.
struct DockTool {
  std::string Name;  // "message_board", "todoset", "vault", "schedule", "chat", ...
  bool Enabled = true;
  std::string Title;               // empty: the usual title for Name
  std::optional<std::string> URL;  // replaces the generated url; "" gives an empty url
  RecordEdit Edit;                 // changes the record served at the tool's url
};

// A dock tool with the usual title and url.
[[nodiscard]] DockTool dockTool(std::string name, bool enabled = true);

struct ProjectSeed {
  std::string Name = "Project";
  std::string Description;
  std::string Status = "active";              // "active", "archived" or "trashed"
  std::string CreatedAt;                      // empty: generated (see FakeBasecamp)
  std::optional<std::vector<DockTool>> Dock;  // nullopt: the dock of a new project
  RecordEdit Edit;
};

// IDs of a seeded project and of its dock tools.
struct SeededProject {
  std::int64_t ID = 0;
  std::int64_t TodosetID = 0;         // first dock tool named "todoset"; 0 when none
  std::int64_t MessageBoardID = 0;    // first dock tool named "message_board"; 0 when none
  std::vector<std::int64_t> DockIDs;  // in dock order
};

struct TodolistSeed {
  std::string Name = "To-do list";
  std::string Description;  // rich text
  std::string Status = "active";
  std::string CreatedAt;
  RecordEdit Edit;
};

struct TodoSeed {
  std::string Content = "To-do";
  std::string Description;  // rich text
  bool Completed = false;
  std::optional<std::string> DueOn;  // YYYY-MM-DD; nullopt: null
  std::optional<std::string> StartsOn;
  std::vector<Person> Assignees;
  Person Creator;
  std::string CreatedAt;
  RecordEdit Edit;
};

struct MessageSeed {
  std::string Subject = "Message";
  std::string Content = "<div>Message text</div>";
  Person Creator;
  std::string CreatedAt;
  RecordEdit Edit;
};

struct EventSeed {
  std::string Kind = "todo_created";
  std::string Action = "Victor C. added a to-do";
  std::optional<std::string> Target = "General";  // nullopt: null
  std::string Title = "On \u201cGeneral\u201d, Victor C. added a to-do";
  std::optional<std::string> SummaryExcerpt = "Draft the brief";  // nullopt: null
  std::optional<std::string> AppURL;                              // nullopt: generated
  Person Creator;
  std::string CreatedAt;
  RecordEdit Edit;
};

// What to do to requests for one path: answer something else, wait, or cut the body short.
struct Fault {
  std::string Path;  // exact request path, without the query; empty: every path
  int Page = 0;      // 0: every request of the path; N: only page N (no page parameter is 1)
  std::optional<FakeReply> Reply;       // answered instead of the real answer, without any check
  std::chrono::milliseconds Delay{0};   // wait before answering
  std::optional<std::size_t> CutAfter;  // announce the whole body, send this many bytes, close
  int Times = 0;                        // 0: every matching request; N: the next N of them
};

struct FakeBasecampOptions {
  std::int64_t AccountID = kFixtureAccountID;
  std::string Token = "fake-access-token";
  // Elements on page 1, 2, ...; the last size repeats. Basecamp's gears are 15, 30, 50, 100.
  std::vector<std::size_t> PageSizes = {15, 30, 50, 100};
  // Lists leave out what Basecamp leaves out by default: projects and lists not "active" (unless
  // ?status= asks for them) and completed to-dos (unless ?completed=true). Off: all are listed.
  bool FilterLikeBasecamp = true;
  // The last page carries an empty Link header instead of none (the README's wording).
  bool EmptyLinkOnLastPage = false;
};

// Serves one account under /<account>/..., flat and legacy /buckets/<project>/... routes alike.
// Lists come in the order records were added; a record without CreatedAt gets a time one minute
// before the previous such record (from 2026-11-03T14:00:00.000Z down), so adding records in
// order gives Basecamp's newest-first order. A page past the end is [] and still links onward,
// as Basecamp's paginator does. Every member function is thread-safe; the add functions throw
// std::invalid_argument for an unknown parent ID.
class FakeBasecamp {
 public:
  explicit FakeBasecamp(FakeBasecampOptions options = {});
  ~FakeBasecamp();
  FakeBasecamp(const FakeBasecamp&) = delete;
  FakeBasecamp& operator=(const FakeBasecamp&) = delete;
  FakeBasecamp(FakeBasecamp&&) = delete;
  FakeBasecamp& operator=(FakeBasecamp&&) = delete;

  // The server underneath: its routes override everything the fake serves.
  [[nodiscard]] FakeServer& server() { return server_; }
  // "http://127.0.0.1:PORT", the origin to give the service as its API origin.
  [[nodiscard]] std::string url() const { return server_.url(); }
  [[nodiscard]] std::int64_t accountID() const;
  // url(), "/", the account ID and path.
  [[nodiscard]] std::string accountURL(std::string_view path) const;

  // The access token requests must carry as "Bearer <token>".
  void setToken(std::string token);
  // Accept every token for which check() holds instead of one fixed token (e.g. whatever a fake
  // authorization server has issued).
  void setTokenCheck(std::function<bool(std::string_view)> check);
  void setPageSizes(std::vector<std::size_t> sizes);
  // The origin written into records and Link headers; url() unless set.
  void setPublicOrigin(std::string origin);

  SeededProject addProject(ProjectSeed wanted);
  std::int64_t addTodolist(std::int64_t todosetID, TodolistSeed wanted);
  std::int64_t addTodo(std::int64_t todolistID, TodoSeed wanted);
  // A to-do directly under the to-do set, outside any list.
  std::int64_t addLooseTodo(std::int64_t todosetID, TodoSeed wanted);
  std::int64_t addMessage(std::int64_t messageBoardID, MessageSeed wanted);
  std::int64_t addEvent(std::int64_t projectID, EventSeed wanted);

  // Serves the routes of tests/fixtures/basecamp/manifest.json exactly as listed there (status,
  // headers, body; the path with its query must match), after the token and User-Agent checks.
  // They take precedence over seeded records.
  void seedFixtures();

  void inject(Fault fault);
  void clearFaults();
  // Called with each request as it arrives, before it is answered.
  void onRequest(std::function<void(const RecordedRequest&)> observer);

  [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Time spent computing answers (routing, checks, building and encoding the JSON), summed.
  [[nodiscard]] std::chrono::nanoseconds serviceTime() const;
  // Body bytes of all answers computed so far.
  [[nodiscard]] std::size_t bodyBytesServed() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  // Declared after state_, so it stops serving before the state goes away.
  FakeServer server_;
};

}  // namespace testsupport
