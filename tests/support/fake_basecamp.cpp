/*
 * Serves a simulated Basecamp account over a local HTTP server, from records that tests add and
 * from fixture replies. Each request reaches State::handle(), which first calls the observer, then
 * applies a matching injected fault or lets respond() check the headers and route the path to one
 * record or a page of records. Records live in one map keyed by ID and refer to each other by ID,
 * so a parent must be added before its children. Stored URLs carry the real API origin, which is
 * swapped for the public origin as a reply is built. One mutex covers this state, apart from two
 * atomic counters.
 */
#include "support/fake_basecamp.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "platform/query.hpp"
#include "platform/time.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {
namespace {

using platform::json::Array;
using platform::json::Member;
using platform::json::Members;
using platform::json::Value;

// Records without a CreatedAt count down from here, one minute each.
constexpr std::string_view kClockStart = "2026-11-03T14:00:00Z";
constexpr std::string_view kJSONType = "application/json; charset=utf-8";

// Walks the value recursively and writes object members in the order they are stored. Numbers are
// tried in order: an integer built in code, then the literal text a number was parsed from, and a
// double only when neither applies.
void writeOrdered(platform::json::Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      w.null();
      break;
    case Value::Kind::kBool:
      w.boolean(v.asBool());
      break;
    case Value::Kind::kNumber:
      if (v.isBuiltInteger()) {
        w.integer(*v.asInt64());
      } else if (!v.numberLiteral().empty()) {
        w.raw(v.numberLiteral());  // IDs above 2^53 stay exact
      } else {
        w.number(v.asDouble());
      }
      break;
    case Value::Kind::kString:
      w.string(v.asString());
      break;
    case Value::Kind::kArray:
      w.beginArray();
      for (const Value& e : v.asArray()) writeOrdered(w, e);
      w.endArray();
      break;
    case Value::Kind::kObject:
      w.beginObject();
      for (const Member& m : v.asObject()) {
        w.key(m.key);
        writeOrdered(w, m.value);
      }
      w.endObject();
      break;
  }
}

// Deterministic text from a number, in the URL-safe base64 alphabet of Basecamp's sgids.
std::string tokenFor(std::uint64_t seed, std::size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(length);
  std::uint64_t x = seed;
  for (std::size_t i = 0; i < length; ++i) {
    // splitmix64
    x += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    z ^= z >> 31U;
    // The alphabet has 64 characters, so the remainder is the low six bits of z and each character
    // is equally likely.
    out.push_back(kAlphabet[z % kAlphabet.size()]);
  }
  return out;
}

// Maps each token character to a hex digit by its character code modulo 16: 'A' is 65, which gives
// '1'. The same seed and length give the same text.
std::string hexFor(std::uint64_t seed, std::size_t length) {
  std::string out = tokenFor(seed, length);
  for (auto& c : out) c = "0123456789abcdef"[static_cast<unsigned char>(c) % 16U];
  return out;
}

// Reads a whole string as a decimal ID. With withSuffix, "42.json" gives 42 and a bare "42" is
// refused; without it the reverse holds. Empty text and values beyond 64 bits signed give nullopt.
std::optional<std::int64_t> parseID(std::string_view s, bool withSuffix) {
  if (withSuffix) {
    if (!s.ends_with(".json")) return std::nullopt;
    s.remove_suffix(5);
  }
  // from_chars alone would accept a leading minus sign, so the digits are checked first.
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return id;
}

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start < path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string_view rawQuery(std::string_view target) {
  const auto mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

// With no question mark find() returns npos, and substr() then keeps the whole target.
std::string_view rawPath(std::string_view target) { return target.substr(0, target.find('?')); }

// Basecamp's paginator reads a missing, non-numeric or non-positive page as page 1.
int pageOf(std::string_view target) {
  const std::string text = platform::queryValue(rawQuery(target), "page");
  int page = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), page);
  // Trailing text such as "2x" and numbers too large for an int fall back to page 1 here, while a
  // large number that does fit is capped below.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || page < 1) {
    return 1;
  }
  // Far past the end every page is the same empty one; the bound keeps page + 1 in range.
  return std::min(page, 1'000'000);
}

// The request's query with page set to `page`, keys sorted as Basecamp's Link URLs have them.
std::string nextQuery(std::string_view target, int page) {
  // Pairs are kept as raw text, so percent escapes come through unchanged. For page 3,
  // "status=active&page=2&completed=true" becomes "completed=true&page=3&status=active".
  std::vector<std::string> pairs;
  std::string_view query = rawQuery(target);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Drops the old page pair, however often it occurs, and the empty pairs that "&&" produces.
    if (!pair.empty() && pair.substr(0, pair.find('=')) != "page") pairs.emplace_back(pair);
  }
  pairs.push_back(fmt::format("page={}", page));
  // The sort looks at keys alone and is stable, so repeated keys keep the order the request gave
  // them.
  std::ranges::stable_sort(pairs, {},
                           [](const std::string& p) { return p.substr(0, p.find('=')); });
  std::string out;
  for (const auto& p : pairs) {
    if (!out.empty()) out += '&';
    out += p;
  }
  return out;
}

// Gives null both for a missing key and for a value that is not a string. The pointer leads into
// v, so it must not be used after v is changed or destroyed.
const std::string* stringMember(const Value& v, std::string_view key) {
  const Value* found = v.find(key);
  return found != nullptr && found->isString() ? &found->asString() : nullptr;
}

// A missing member or one that is not a boolean counts as false.
bool trueMember(const Value& v, std::string_view key) {
  const Value* found = v.find(key);
  return found != nullptr && found->isBool() && found->asBool();
}

// Builds a weak tag from the body's hash and length, so equal bodies get equal tags within a run.
// std::hash does not promise the same value in another run, so tests must not hard-code a tag.
std::string etagFor(std::string_view body) {
  return fmt::format("W/\"{:016x}{:016x}\"", std::hash<std::string_view>{}(body), body.size());
}

// Gives the path segment a tool's URL uses. An unknown name gives an empty view, which
// addProject() replaces with the name plus "s".
std::string_view toolSegment(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kSegments = {
      {"message_board", "message_boards"},
      {"todoset", "todosets"},
      {"vault", "vaults"},
      {"chat", "chats"},
      {"schedule", "schedules"},
      {"questionnaire", "questionnaires"},
      {"kanban_board", "card_tables"},
      {"inbox", "inboxes"}};
  const auto found = kSegments.find(name);
  return found == kSegments.end() ? std::string_view() : found->second;
}

std::string_view toolTitle(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kTitles = {
      {"message_board", "Message Board"}, {"todoset", "To-dos"},
      {"vault", "Docs & Files"},          {"chat", "Chat"},
      {"schedule", "Schedule"},           {"questionnaire", "Automatic Check-ins"},
      {"kanban_board", "Card Table"},     {"inbox", "Email Forwards"}};
  const auto found = kTitles.find(name);
  return found == kTitles.end() ? name : found->second;
}

// To-do sets and message boards are absent because addProject() gives those two their type itself.
std::string_view toolType(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kTypes = {
      {"vault", "Vault"},
      {"chat", "Chat::Transcript"},
      {"schedule", "Schedule"},
      {"questionnaire", "Questionnaire"},
      {"kanban_board", "Kanban::Board"},
      {"inbox", "Inbox"}};
  const auto found = kTypes.find(name);
  return found == kTypes.end() ? std::string_view("Recording") : found->second;
}

// What a new project's dock holds: the tools Basecamp switches on, and two it leaves off.
std::vector<DockTool> defaultDock() {
  std::vector<DockTool> dock;
  for (const char* name :
       {"message_board", "todoset", "vault", "chat", "schedule", "questionnaire"}) {
    dock.push_back(dockTool(name));
  }
  dock.push_back(dockTool("kanban_board", false));
  dock.push_back(dockTool("inbox", false));
  return dock;
}

}  // namespace

// Replaces matches from left to right without looking at inserted text again, so `to` may contain
// `from`. Matches do not overlap: replacing "aa" with "b" in "aaa" gives "ba".
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // An empty pattern matches at every position without moving forward, so the loop below would not
  // end.
  if (from.empty()) return std::string(text);
  out.reserve(text.size());
  std::size_t start = 0;
  for (auto at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(text, start);
  return out;
}

// Reads a file from the basecamp fixture directory and throws if it cannot. The real API origin in
// its text is replaced unless the caller asks for that very origin.
std::string fixtureText(std::string_view name, std::string_view origin) {
  const std::string path = std::string(QUILLMERE_FIXTURES_DIR) + "/basecamp/" + std::string(name);
  const auto text = readFile(path);
  if (!text) throw std::runtime_error("cannot read fixture " + path);
  return origin == kRealAPIOrigin ? *text : replaceAll(*text, kRealAPIOrigin, origin);
}

// Replaces the value where the key already stands, so the member order in the JSON does not
// change, and appends the member only when the key is absent. The value must be an object.
void setMember(Value& object, std::string_view key, Value value) {
  auto& members = object.asObject();
  bool found = false;
  for (auto& m : members) {
    if (m.key == key) {
      // Copied rather than moved, because a duplicate key later in the object needs the value too.
      m.value = value;
      found = true;
    }
  }
  if (!found) members.push_back(Member{std::string(key), std::move(value)});
}

// Removes every member with this key, duplicates included, and does nothing when there is none.
void removeMember(Value& object, std::string_view key) {
  std::erase_if(object.asObject(), [&](const Member& m) { return m.key == key; });
}

// Builds the longest array of empty objects that fits in `bytes`, with "[{}]" as the minimum.
// Lengths go up in steps of three: for 12 the text grows to 9 characters, another ",{}" is refused
// because 12 is not below 12, and the bracket makes 10.
std::string emptyObjectsPage(std::size_t bytes) {
  std::string page = "[{}";
  page.reserve(bytes + 4);
  while (page.size() + 3 < bytes) page += ",{}";
  page += "]";
  return page;
}

std::string encodeOrdered(const Value& v) {
  std::string out;
  platform::json::Writer w(out);
  writeOrdered(w, v);
  return out;
}

// Sets the name and the switch only; addProject() fills an empty title and an absent URL from the
// name.
DockTool dockTool(std::string name, bool enabled) {
  DockTool tool;
  tool.Name = std::move(name);
  tool.Enabled = enabled;
  return tool;
}

// respond() sends this for a refused token, before it looks at the method or path, so a caller
// with a bad token cannot tell whether a record exists.
FakeReply expiredTokenReply() {
  return reply(
      401,
      R"({"error":"OAuth token expired (old age). Refresh your token or acquire a new one )"
      R"(at <a href=\"https://launchpad.37signals.com/authorization/new\">)"
      R"(https://launchpad.37signals.com/authorization/new</a>"})",
      {{"Content-Type", std::string(kJSONType)}});
}

// Also the answer to methods other than GET, to another account's ID, and to a record asked for
// under the wrong project.
FakeReply notFoundReply() {
  return reply(404, R"({"status":404,"error":"Not Found"})",
               {{"Content-Type", std::string(kJSONType)}});
}

FakeReply rateLimitedReply(int retryAfterSeconds) {
  return reply(429, "", {{"Retry-After", std::to_string(retryAfterSeconds)}});
}

FakeReply serverErrorReply() {
  return reply(503, "<html><body><h1>503 Service Temporarily Unavailable</h1></body></html>",
               {{"Content-Type", "text/html"}});
}

FakeReply missingUserAgentReply() { return reply(400); }

namespace {

// Decides which routes reach a record and whether its members are computed when served. kTool
// covers the dock tools without special handling. Events have no route of their own and appear
// only in a project's timeline.
enum class Kind : std::uint8_t {
  kProject,
  kTodoset,
  kMessageBoard,
  kTool,
  kTodolist,
  kTodo,
  kMessage,
  kEvent
};

// One node of the account's tree, linked by IDs into State::recordings. A project has its own ID
// in `project` and 0 as its parent.
struct Recording {
  Kind kind = Kind::kTool;
  std::int64_t project = 0;
  std::int64_t parent = 0;
  std::string segment;  // tools: the path segment their url uses
  // Aggregates (to-do sets, boards, lists) get their counts and their Edit when served; the
  // others are stored as served.
  Value record;
  // Set only for aggregates, whose Edit has to run again on each serving. For the other kinds the
  // Edit runs once, before the record is stored.
  RecordEdit edit;
  std::vector<std::int64_t> children;  // events, lists, to-dos or messages, in order added
  std::vector<std::int64_t> loose;     // to-do sets: to-dos outside any list
};

Recording recordingOf(Kind kind, std::int64_t project, std::int64_t parent) {
  Recording rec;
  rec.kind = kind;
  rec.project = project;
  rec.parent = parent;
  return rec;
}

}  // namespace

// Holds the data and the request handling behind FakeBasecamp. Apart from handle(), these methods
// take no lock and expect the caller to hold mu. The mutex is not recursive, so an Edit or token
// check, which runs while it is held, must not call FakeBasecamp methods that lock it.
struct FakeBasecamp::State {
  explicit State(FakeBasecampOptions o) : options(std::move(o)) {
    // The result is used without a check, so kClockStart must remain a valid RFC 3339 time.
    clockStart = platform::parseRFC3339(kClockStart)->At.Seconds;
  }

  // ---- building records (under mu) ----

  std::string api(std::string_view path) const {
    // Records keep the real origin in storage, which lets setPublicOrigin() take effect on records
    // that were added earlier.
    return fmt::format("{}/{}{}", kRealAPIOrigin, options.AccountID, path);
  }
  std::string app(std::string_view path) const {
    return fmt::format("{}/{}{}", kAppOrigin, options.AccountID, path);
  }

  // A given time is used as it stands. Otherwise each call steps one minute further back: the
  // first gives 14:00, the second 13:59, so records added later look older.
  std::string stamp(const std::string& given) {
    if (!given.empty()) return given;
    std::string text = platform::formatRFC3339UTC(clockStart - 60L * minutesBack++);
    // The milliseconds go in before the final Z: "14:00:00Z" becomes "14:00:00.000Z".
    text.insert(text.size() - 1, ".000");
    return text;
  }

  // People are identified by name: a name seen before gets its earlier ID back, even if the other
  // fields differ. The sgid and avatar text are derived from that ID, so they stay the same across
  // records too.
  Value person(const Person& p) {
    auto [it, added] = people.try_emplace(p.Name, nextPerson);
    if (added) ++nextPerson;
    const std::int64_t id = it->second;
    const auto seed = static_cast<std::uint64_t>(id);
    const bool client = p.Type == "Client";
    return Members{
        {"id", id},
        {"attachable_sgid", tokenFor(seed, 136) + "--" + hexFor(seed, 40)},
        {"name", p.Name},
        {"personable_type", p.Type},
        {"title", nullptr},
        {"tagline", nullptr},
        {"location", nullptr},
        {"created_at", "2025-09-02T08:14:51.203Z"},
        {"updated_at", "2026-10-30T16:02:11.918Z"},
        {"email_address", p.Email ? Value(*p.Email) : Value(nullptr)},
        {"bio", nullptr},
        {"admin", false},
        {"owner", false},
        {"client", client},
        {"employee", p.Type == "User"},
        {"time_zone", "Etc/UTC"},
        {"avatar_url",
         api(fmt::format("/people/{}--{}/avatar", tokenFor(seed + 1, 8), hexFor(seed + 1, 40)))},
        {"company", Members{{"id", client ? std::int64_t{2760013388} : std::int64_t{2760013341}},
                            {"name", client ? "Harbor Lights Co." : "Kestrel Works"}}},
        {"can_ping", true},
        {"can_manage_projects", false},
        {"can_manage_people", false},
        {"can_access_timesheet", false},
        {"can_access_hill_charts", true}};
  }

  // Throws for an unknown project, and returns an empty string if an Edit took the name away.
  std::string projectName(std::int64_t project) const {
    const auto& rec = recordings.at(project).record;
    const std::string* name = stringMember(rec, "name");
    return name != nullptr ? *name : std::string();
  }

  // Copies the project's name as it is at this moment, so the record being built does not follow
  // later changes.
  Value bucket(std::int64_t project) const {
    return Members{{"id", project}, {"name", projectName(project)}, {"type", "Project"}};
  }

  // The members every recording starts with; path is the legacy /buckets/{p}/... form.
  Members recordingBase(std::int64_t id, std::int64_t project, const std::string& created,
                        const std::string& title, std::string_view type, const std::string& path,
                        bool subscribable) const {
    // The position of members here is their position in the JSON. Both tokens are derived from the
    // ID, so a record's bookmark URL is stable, and updated_at starts equal to created_at.
    Members m{
        {"id", id},
        {"status", "active"},
        {"visible_to_clients", false},
        {"created_at", created},
        {"updated_at", created},
        {"title", title},
        {"inherits_status", true},
        {"type", type},
        {"url", api(path + ".json")},
        {"app_url", app(path)},
        {"bookmark_url", api("/my/bookmarks/" + tokenFor(static_cast<std::uint64_t>(id), 160) +
                             "--" + hexFor(static_cast<std::uint64_t>(id), 40) + ".json")}};
    if (subscribable) {
      m.push_back({"subscription_url",
                   api(fmt::format("/buckets/{}/recordings/{}/subscription.json", project, id))});
    }
    return m;
  }

  void addDiscussion(Members& m, std::int64_t id, std::int64_t project) const {
    m.push_back({"comments_count", 0});
    m.push_back(
        {"comments_url", api(fmt::format("/buckets/{}/recordings/{}/comments.json", project, id))});
    m.push_back({"boosts_count", 0});
    m.push_back(
        {"boosts_url", api(fmt::format("/buckets/{}/recordings/{}/boosts.json", project, id))});
  }

  // Summarizes the parent from its stored record. An aggregate's Edit runs only on serving, so its
  // changes do not show up here. Members the stored record lacks become empty strings.
  Value parentOf(std::int64_t id) const {
    const Recording& rec = recordings.at(id);
    const std::string* title = stringMember(rec.record, "title");
    const std::string* type = stringMember(rec.record, "type");
    const std::string* url = stringMember(rec.record, "url");
    const std::string* appURL = stringMember(rec.record, "app_url");
    return Members{{"id", id},
                   {"title", title != nullptr ? *title : std::string()},
                   {"type", type != nullptr ? *type : std::string()},
                   {"url", url != nullptr ? *url : std::string()},
                   {"app_url", appURL != nullptr ? *appURL : std::string()}};
  }

  // An ID of the wrong kind is refused just like an unknown one, so a test that mixes up IDs fails
  // at once. The reference remains valid while other records are added, because inserting into a
  // std::map does not move its elements; the add methods depend on that.
  Recording& find(std::int64_t id, Kind kind, std::string_view what) {
    const auto found = recordings.find(id);
    if (found == recordings.end() || found->second.kind != kind) {
      throw std::invalid_argument(fmt::format("fake Basecamp: no {} with ID {}", what, id));
    }
    return found->second;
  }

  // The public methods have checked the parent's kind before calling this. `loose` chooses whether
  // the to-do joins the parent's loose to-dos or its children.
  std::int64_t addTodo(std::int64_t parentID, bool loose, TodoSeed wanted) {
    Recording& parent = recordings.at(parentID);
    const std::int64_t id = nextRecording++;
    const std::int64_t project = parent.project;
    const std::string created = stamp(wanted.CreatedAt);
    Members m = recordingBase(id, project, created, wanted.Content, "Todo",
                              fmt::format("/buckets/{}/todos/{}", project, id), true);
    addDiscussion(m, id, project);
    // Positions count from 1 within the chosen list, so the first to-do gets 0 + 1. The reference
    // is still good after the insertion further down, since map elements stay in place.
    auto& siblings = loose ? parent.loose : parent.children;
    m.push_back({"position", static_cast<std::int64_t>(siblings.size() + 1)});
    m.push_back({"parent", parentOf(parentID)});
    m.push_back({"bucket", bucket(project)});
    m.push_back({"creator", person(wanted.Creator)});
    m.push_back({"description", wanted.Description});
    m.push_back({"description_attachments", Array{}});
    m.push_back({"completed", wanted.Completed});
    m.push_back({"content", wanted.Content});
    m.push_back({"starts_on", wanted.StartsOn ? Value(*wanted.StartsOn) : Value(nullptr)});
    m.push_back({"due_on", wanted.DueOn ? Value(*wanted.DueOn) : Value(nullptr)});
    Array assignees;
    for (const Person& p : wanted.Assignees) assignees.push_back(person(p));
    m.push_back({"assignees", std::move(assignees)});
    m.push_back({"completion_subscribers", Array{}});
    m.push_back({"completion_url", api(fmt::format("/todos/{}/completion.json", id))});
    m.push_back({"steps", Array{}});
    Recording rec = recordingOf(Kind::kTodo, project, parentID);
    rec.record = std::move(m);
    // Runs before the record is stored, so the parent's counts and the list filter see an edited
    // "completed" too.
    if (wanted.Edit) wanted.Edit(rec.record);
    recordings.emplace(id, std::move(rec));
    siblings.push_back(id);
    return id;
  }

  // ---- serving (under mu) ----

  // The record as served: aggregates get their counts and then their Edit.
  Value present(const Recording& rec) const {
    // Works on a copy, so neither computed counts nor the Edit's changes pile up in the stored
    // record from one request to the next.
    Value v = rec.record;
    if (rec.kind == Kind::kTodoset) {
      Array lists;
      std::size_t done = 0;
      std::size_t all = 0;
      for (const std::int64_t listID : rec.children) {
        // Presenting the list first applies its own ratio and Edit, so the summary agrees with
        // what the list's own URL returns.
        const Value list = present(recordings.at(listID));
        Members summary;
        // A member that the list's Edit removed is shown as null rather than left out.
        for (const char* key : {"id", "title", "completed", "completed_ratio", "url", "app_url"}) {
          const Value* member = list.find(key);
          summary.push_back({key, member != nullptr ? *member : Value(nullptr)});
        }
        // Inserted at index 2, which places it right after id and title.
        summary.insert(summary.begin() + 2, Member{"description", nullptr});
        lists.emplace_back(std::move(summary));
        for (const std::int64_t todo : recordings.at(listID).children) {
          ++all;
          if (trueMember(recordings.at(todo).record, "completed")) ++done;
        }
      }
      const auto looseDone =
          static_cast<std::int64_t>(std::ranges::count_if(rec.loose, [&](std::int64_t t) {
            return trueMember(recordings.at(t).record, "completed");
          }));
      // These members already exist as placeholders, so setting them keeps their place in the
      // JSON.
      setMember(v, "completed_ratio", fmt::format("{}/{}", done, all));
      setMember(v, "todos_count", static_cast<std::int64_t>(rec.loose.size()));
      setMember(v, "todolists_count", static_cast<std::int64_t>(rec.children.size()));
      setMember(v, "completed_loose_todos_count", looseDone);
      setMember(v, "todolists", std::move(lists));
    } else if (rec.kind == Kind::kTodolist) {
      const auto done = std::ranges::count_if(rec.children, [&](std::int64_t t) {
        return trueMember(recordings.at(t).record, "completed");
      });
      setMember(v, "completed_ratio", fmt::format("{}/{}", done, rec.children.size()));
    } else if (rec.kind == Kind::kMessageBoard) {
      setMember(v, "messages_count", static_cast<std::int64_t>(rec.children.size()));
    }
    // Comes last so that a test can override the computed counts as well.
    if (rec.edit) rec.edit(v);
    return v;
  }

  void write(platform::json::Writer& w, const Recording& rec) const {
    // Only aggregates need the computed copy; the other records are written straight from storage.
    if (rec.kind == Kind::kTodoset || rec.kind == Kind::kTodolist ||
        rec.kind == Kind::kMessageBoard) {
      writeOrdered(w, present(rec));
    } else {
      writeOrdered(w, rec.record);
    }
  }

  // The request ID joins a running counter with the low 48 bits of the body's hash, which fill the
  // last 12 hex digits. The counter keeps the IDs of two identical bodies apart.
  HeaderFields headersFor(std::string_view body) {
    return {{"Content-Type", std::string(kJSONType)},
            {"ETag", etagFor(body)},
            {"Cache-Control", "max-age=0, private, must-revalidate"},
            {"X-Request-Id", fmt::format("{:08x}-5ca1-4e0f-8a1e-{:012x}", ++requestCount,
                                         std::hash<std::string_view>{}(body) & 0xffffffffffffULL)}};
  }

  FakeReply serveRecord(const Recording& rec) {
    std::string body;
    platform::json::Writer w(body);
    write(w, rec);
    // Must happen before the headers are made, because the ETag is computed from the bytes that
    // are sent.
    body = replaceAll(body, kRealAPIOrigin, publicOrigin);
    auto headers = headersFor(body);
    return reply(200, std::move(body), std::move(headers));
  }

  // Whether a list shows this record by default, or with the request's status/completed filter.
  bool listed(const Value& record, std::string_view target) const {
    if (!options.FilterLikeBasecamp) return true;
    const std::string_view query = rawQuery(target);
    // A request without a status asks for active records, so archived or trashed ones appear only
    // when named.
    std::string status = platform::queryValue(query, "status");
    if (status.empty()) status = "active";
    // A record without a status, such as an event, passes this check. The stored record is read,
    // not the served form, so a status changed by an aggregate's Edit does not affect the filter.
    const std::string* own = stringMember(record, "status");
    if (own != nullptr && *own != status) return false;
    // Finished items are left out unless the request says completed=true, which in turn leaves out
    // the unfinished ones. Records without the member skip this test.
    if (record.find("completed") != nullptr) {
      return trueMember(record, "completed") ==
             (platform::queryValue(query, "completed") == "true");
    }
    return true;
  }

  // Page numbers start at 1 and the last configured size repeats: {2, 3} means pages of 2, 3, 3
  // and so on. With no sizes a page holds 100.
  std::size_t pageSize(int page) const {
    const auto& sizes = options.PageSizes;
    if (sizes.empty()) return 100;
    const auto index = std::min(static_cast<std::size_t>(page - 1), sizes.size() - 1);
    // A size of 0 would stop the page count in servePage() from advancing, so it is raised to 1.
    return std::max<std::size_t>(sizes[index], 1);
  }

  // Filters first and cuts pages from what remains, so the total and the Link header describe the
  // filtered list. With sizes {2, 3} and six records, page 2 starts at offset 2 and holds three
  // records; the covered count goes 2, 5, 8, so the last page is 3.
  FakeReply servePage(const RecordedRequest& r, int page, const std::vector<std::int64_t>& ids) {
    std::vector<const Recording*> shown;
    for (const std::int64_t id : ids) {
      const Recording& rec = recordings.at(id);
      if (listed(rec.record, r.Target)) shown.push_back(&rec);
    }
    // Elements on the pages before this one; counting stops at the end of the list.
    std::size_t offset = 0;
    for (int p = 1; p < page && offset < shown.size(); ++p) offset += pageSize(p);
    // An empty list still has one page, because the first page covers its zero records.
    int lastPage = 1;
    std::size_t covered = pageSize(1);
    while (covered < shown.size()) covered += pageSize(++lastPage);

    std::string body;
    platform::json::Writer w(body);
    w.beginArray();
    // The offset can overshoot: in a list of six with sizes {2, 3}, page 4 gives 8. Clamping it to
    // the list's length yields an empty array instead of reading past the end.
    const std::size_t from = std::min(offset, shown.size());
    const std::size_t to = std::min(from + pageSize(page), shown.size());
    for (std::size_t i = from; i < to; ++i) write(w, *shown[i]);
    w.endArray();
    body = replaceAll(body, kRealAPIOrigin, publicOrigin);

    auto headers = headersFor(body);
    headers.emplace_back("X-Total-Count", std::to_string(shown.size()));
    // The comparison is for inequality, so a page beyond the end also carries a next link.
    if (page != lastPage) {
      headers.emplace_back("Link", fmt::format("<{}{}?{}>; rel=\"next\"", publicOrigin,
                                               rawPath(r.Target), nextQuery(r.Target, page + 1)));
    } else if (options.EmptyLinkOnLastPage) {
      headers.emplace_back("Link", "");
    }
    return reply(200, std::move(body), std::move(headers));
  }

  // The scheme must be spelled exactly "Bearer " with its capital. When a token check is set it
  // decides alone, and options.Token is not consulted.
  bool tokenAccepted(std::string_view authorization) const {
    constexpr std::string_view kBearer = "Bearer ";
    if (!authorization.starts_with(kBearer)) return false;
    const std::string_view token = authorization.substr(kBearer.size());
    return tokenCheck ? tokenCheck(token) : token == options.Token;
  }

  // The checks run in a fixed order: a missing or empty User-Agent gives 400, a refused token 401,
  // and another method 404. Only then are fixed replies and routes considered, so a request with
  // several faults gets the earliest answer.
  FakeReply respond(const RecordedRequest& r, int page) {
    const auto agent = r.header("User-Agent");
    if (!agent || agent->empty()) return missingUserAgentReply();
    if (!tokenAccepted(r.header("Authorization").value_or(""))) return expiredTokenReply();
    if (r.Method != "GET") return notFoundReply();

    // Matches the entire target, query included, so a fixture for a path does not answer the same
    // path with "?page=2". A match takes precedence over the records.
    if (const auto fixed = fixedReplies.find(r.Target); fixed != fixedReplies.end()) {
      // A copy is rewritten, which leaves the stored reply with the real origin for a later change
      // of the public one.
      FakeReply answer = fixed->second;
      answer.Body = replaceAll(answer.Body, kRealAPIOrigin, publicOrigin);
      for (auto& [name, value] : answer.Headers) {
        value = replaceAll(value, kRealAPIOrigin, publicOrigin);
      }
      return answer;
    }

    auto parts = splitPath(r.Path);
    // "", account, ...
    if (parts.size() < 3 || !parts[0].empty() || parseID(parts[1], false) != options.AccountID) {
      return notFoundReply();
    }
    // Drops the empty part and the account, so the routes below begin with the collection name.
    parts.erase(parts.begin(), parts.begin() + 2);
    std::optional<std::int64_t> bucketID;
    // The "/buckets/{project}" prefix is optional. When present it is stripped, so both path forms
    // share the routes below, and bucketID then limits each lookup to that project.
    if (parts.size() >= 3 && parts[0] == "buckets") {
      bucketID = parseID(parts[1], false);
      // A project's own paths are not served beneath a bucket.
      if (!bucketID || parts[2] == "projects") return notFoundReply();
      parts.erase(parts.begin(), parts.begin() + 2);
    }
    // Finds a record by the ID in the path. A malformed ID, an unknown one, the wrong kind and the
    // wrong bucket all give null, and so end in the same 404.
    const auto lookup = [&](std::string_view idText, bool withSuffix,
                            const std::function<bool(const Recording&)>& fits) -> const Recording* {
      const auto id = parseID(idText, withSuffix);
      if (!id) return nullptr;
      const auto found = recordings.find(*id);
      if (found == recordings.end() || !fits(found->second)) return nullptr;
      if (bucketID && found->second.project != *bucketID) return nullptr;
      return &found->second;
    };
    const auto is = [](Kind kind) {
      return [kind](const Recording& rec) { return rec.kind == kind; };
    };

    if (parts.size() == 1 && parts[0] == "projects.json") return servePage(r, page, projects);
    if (parts.size() == 2) {
      // Collections whose records have a kind of their own. Any other name is compared with the
      // segments of the dock tools.
      static const std::map<std::string_view, Kind> kSingles = {
          {"projects", Kind::kProject},
          {"todosets", Kind::kTodoset},
          {"message_boards", Kind::kMessageBoard},
          {"todolists", Kind::kTodolist},
          {"todos", Kind::kTodo},
          {"messages", Kind::kMessage}};
      const auto single = kSingles.find(parts[0]);
      const Recording* rec = nullptr;
      if (single != kSingles.end()) {
        rec = lookup(parts[1], true, is(single->second));
      } else {
        // A tool answers only under the segment stored with it, so a chat's ID requested as a
        // vault is not found.
        const std::string segment(parts[0]);
        rec = lookup(parts[1], true, [&](const Recording& candidate) {
          return candidate.kind == Kind::kTool && candidate.segment == segment;
        });
      }
      if (rec != nullptr) return serveRecord(*rec);
    }
    if (parts.size() == 3) {
      // Connects a collection and the last path part to the kind that owns the list. `loose`
      // separates the two lists of a to-do set: its to-do lists and its to-dos outside any list.
      struct ListRoute {
        std::string_view collection;
        std::string_view leaf;
        Kind kind;
        bool loose;
      };
      static constexpr ListRoute kLists[] = {
          {"projects", "timeline.json", Kind::kProject, false},
          {"todosets", "todolists.json", Kind::kTodoset, false},
          {"todosets", "todos.json", Kind::kTodoset, true},
          {"todolists", "todos.json", Kind::kTodolist, false},
          {"message_boards", "messages.json", Kind::kMessageBoard, false},
      };
      for (const auto& route : kLists) {
        if (parts[0] != route.collection || parts[2] != route.leaf) continue;
        if (route.kind == Kind::kProject && bucketID) break;
        // The ID has no ".json" here, because the suffix belongs to the last part of the path.
        const Recording* rec = lookup(parts[1], false, is(route.kind));
        if (rec == nullptr) break;
        return servePage(r, page, route.loose ? rec->loose : rec->children);
      }
    }
    return notFoundReply();
  }

  // Picks the first fault, in the order injected, that fits the request. An empty Path fits any
  // path and Page 0 any page.
  std::optional<Fault> takeFault(const RecordedRequest& r, int page) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if ((!it->Path.empty() && it->Path != r.Path) || (it->Page != 0 && it->Page != page)) {
        continue;
      }
      // Copied before the count goes down, since erasing the fault ends the life of the original.
      // Times of 1 drops to 0 and the fault is gone; a fault injected with 0 stays until
      // clearFaults().
      Fault chosen = *it;
      if (it->Times > 0 && --it->Times == 0) faults.erase(it);
      return chosen;
    }
    return std::nullopt;
  }

  // Answers one request and does its locking itself. The observer is copied under the lock but
  // called without it, so it may call methods such as setToken() or inject(), and their effect
  // already applies to this request.
  FakeReply handle(const RecordedRequest& r) {
    std::function<void(const RecordedRequest&)> watcher;
    {
      const std::lock_guard lock(mu);
      watcher = observer;
    }
    if (watcher) watcher(r);

    // Started after the observer returns, so its time is not counted, though waiting for the lock
    // is.
    const auto started = std::chrono::steady_clock::now();
    FakeReply answer;
    {
      const std::lock_guard lock(mu);
      const int page = pageOf(r.Target);
      const auto fault = takeFault(r, page);
      // A fault with a Reply replaces the whole answer, and even the token check is skipped. One
      // without a Reply only delays or cuts the normal answer.
      answer = fault && fault->Reply ? *fault->Reply : respond(r, page);
      if (fault && fault->Delay.count() > 0) answer.Delay = fault->Delay;
      if (fault && fault->CutAfter) answer.CutAfter = fault->CutAfter;
    }
    // Counts the full body even when CutAfter is set. This runs after the lock is released, which
    // is why both counters are atomic.
    bytes += answer.Body.size();
    serviceNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
    return answer;
  }

  // Guards everything below but the two counters.
  mutable std::mutex mu;
  FakeBasecampOptions options;
  std::function<bool(std::string_view)> tokenCheck;
  // Takes the place of the real API origin in replies; it starts as the server's own URL.
  std::string publicOrigin;
  std::int64_t clockStart = 0;
  std::int64_t minutesBack = 0;
  // Projects, tools, their contents and events share this map. The three ID counters start far
  // apart so that their IDs do not meet in it.
  std::map<std::int64_t, Recording> recordings;
  // IDs in the order added, which is the order projects.json lists them.
  std::vector<std::int64_t> projects;
  std::map<std::string, FakeReply> fixedReplies;  // by request target
  std::vector<Fault> faults;
  std::function<void(const RecordedRequest&)> observer;
  std::map<std::string, std::int64_t> people;  // IDs by name
  // Above 2^31, as real IDs are.
  std::int64_t nextProject = 3300500001;
  std::int64_t nextRecording = 7204500001;
  std::int64_t nextEvent = 5103500001;
  std::int64_t nextPerson = 2911050001;
  // Counts the replies that headersFor() prepares, so error and fixed replies do not advance it.
  std::uint64_t requestCount = 0;

  std::atomic<std::int64_t> serviceNanos = 0;
  std::atomic<std::size_t> bytes = 0;
};

FakeBasecamp::FakeBasecamp(FakeBasecampOptions options)
    : state_(std::make_unique<State>(std::move(options))) {
  // Set before the handler is installed, so the first request already finds an origin to use.
  state_->publicOrigin = server_.url();
  // The handler holds a plain pointer to the state, so no request may be handled after the state
  // is destroyed.
  server_.fallback([state = state_.get()](const RecordedRequest& r) { return state->handle(r); });
}

FakeBasecamp::~FakeBasecamp() = default;

std::int64_t FakeBasecamp::accountID() const {
  const std::lock_guard lock(state_->mu);
  return state_->options.AccountID;
}

// Built from the server's own URL, so setPublicOrigin() does not change it. It locks through
// accountID(), so it must not be called while mu is held.
std::string FakeBasecamp::accountURL(std::string_view path) const {
  return fmt::format("{}/{}{}", url(), accountID(), path);
}

void FakeBasecamp::setToken(std::string token) {
  const std::lock_guard lock(state_->mu);
  state_->options.Token = std::move(token);
}

// The check runs for each request whose header has the Bearer scheme, with mu held. An empty
// function brings back the comparison with the configured token.
void FakeBasecamp::setTokenCheck(std::function<bool(std::string_view)> check) {
  const std::lock_guard lock(state_->mu);
  state_->tokenCheck = std::move(check);
}

// Applies from the next request on; an empty vector restores pages of 100.
void FakeBasecamp::setPageSizes(std::vector<std::size_t> sizes) {
  const std::lock_guard lock(state_->mu);
  state_->options.PageSizes = std::move(sizes);
}

void FakeBasecamp::setPublicOrigin(std::string origin) {
  const std::lock_guard lock(state_->mu);
  state_->publicOrigin = std::move(origin);
}

// Works in three steps: a stub with the name, then the tools, then the complete record with the
// dock in place of the stub. The lock is held throughout, so no request sees the stub.
SeededProject FakeBasecamp::addProject(ProjectSeed wanted) {
  State& s = *state_;
  const std::lock_guard lock(s.mu);
  const std::int64_t id = s.nextProject++;
  const std::string created = s.stamp(wanted.CreatedAt);
  SeededProject seeded;
  seeded.ID = id;

  // The project must exist before its tools, which embed its name in their bucket.
  Recording project = recordingOf(Kind::kProject, id, 0);
  project.record = Members{{"id", id}, {"name", wanted.Name}};
  s.recordings.emplace(id, std::move(project));

  Array dock;
  // Only enabled tools use up a number. In the default dock the six enabled ones get 1 to 6 and
  // the two disabled ones null.
  std::int64_t position = 0;
  // The conditional yields a temporary copy of the dock, which the loop keeps alive, so moving a
  // tool's Edit out does not touch `wanted`. A dock given as an empty vector makes a project
  // without tools.
  for (DockTool& tool : wanted.Dock ? *wanted.Dock : defaultDock()) {
    const std::int64_t toolID = s.nextRecording++;
    seeded.DockIDs.push_back(toolID);
    std::string segment(toolSegment(tool.Name));
    // A name outside the table gets a plain plural: "report" is served under "reports".
    if (segment.empty()) segment = tool.Name + "s";
    const std::string title = tool.Title.empty() ? std::string(toolTitle(tool.Name)) : tool.Title;
    const std::string path = fmt::format("/buckets/{}/{}/{}", id, segment, toolID);
    dock.emplace_back(Members{{"id", toolID},
                              {"title", title},
                              {"name", tool.Name},
                              {"enabled", tool.Enabled},
                              {"position", tool.Enabled ? Value(++position) : Value(nullptr)},
                              {"url", tool.URL ? *tool.URL : s.api(path + ".json")},
                              {"app_url", s.app(path)}});

    Recording rec = recordingOf(Kind::kTool, id, id);
    rec.segment = segment;
    rec.edit = std::move(tool.Edit);
    // `created` is not empty, so this returns it unchanged: the tools share the project's time and
    // use up no minute of the clock.
    const std::string toolCreated = s.stamp(created);
    if (tool.Name == "todoset") {
      rec.kind = Kind::kTodoset;
      // With several to-do sets in the dock, the first one's ID is reported, while DockIDs holds
      // them all.
      if (seeded.TodosetID == 0) seeded.TodosetID = toolID;
      Members m = s.recordingBase(toolID, id, toolCreated, title, "Todoset", path, true);
      m.push_back({"position", position});
      m.push_back({"bucket", s.bucket(id)});
      m.push_back({"creator", s.person(Person{})});
      m.push_back({"completed", false});
      m.push_back({"completed_ratio", "0/0"});
      m.push_back({"name", title});
      m.push_back({"todos_count", 0});
      m.push_back({"todolists_count", 0});
      m.push_back({"completed_loose_todos_count", 0});
      m.push_back({"todolists", Array{}});
      m.push_back({"todos_url", s.api(path + "/todos.json")});
      m.push_back({"app_todos_url", s.app(path + "/todos")});
      m.push_back({"hill_chart_url", s.api(path + "/hill.json")});
      m.push_back({"todolists_url", s.api(path + "/todolists.json")});
      m.push_back({"app_todoslists_url", s.app(path + "/todolists")});
      rec.record = std::move(m);
    } else if (tool.Name == "message_board") {
      rec.kind = Kind::kMessageBoard;
      if (seeded.MessageBoardID == 0) seeded.MessageBoardID = toolID;
      Members m = s.recordingBase(toolID, id, toolCreated, title, "Message::Board", path, false);
      m.push_back({"position", position});
      m.push_back({"bucket", s.bucket(id)});
      m.push_back({"creator", s.person(Person{})});
      m.push_back({"messages_count", 0});
      m.push_back({"messages_url", s.api(path + "/messages.json")});
      m.push_back({"app_messages_url", s.app(path + "/messages")});
      rec.record = std::move(m);
    } else {
      Members m = s.recordingBase(toolID, id, toolCreated, title, toolType(tool.Name), path, true);
      m.push_back({"position", tool.Enabled ? Value(position) : Value(nullptr)});
      m.push_back({"bucket", s.bucket(id)});
      m.push_back({"creator", s.person(Person{})});
      rec.record = std::move(m);
      // An ordinary tool has nothing computed, so its Edit runs now, and clearing it marks the
      // record as finished.
      if (rec.edit) rec.edit(rec.record);
      rec.edit = nullptr;
    }
    s.recordings.emplace(toolID, std::move(rec));
  }

  const std::string path = fmt::format("/projects/{}", id);
  Members m{{"id", id},
            {"status", wanted.Status},
            {"created_at", created},
            {"updated_at", created},
            {"name", wanted.Name},
            {"description", wanted.Description},
            {"purpose", "topic"},
            {"clients_enabled", false},
            {"timesheet_enabled", false},
            {"color", nullptr},
            {"bookmark_url",
             s.api("/my/bookmarks/" + tokenFor(static_cast<std::uint64_t>(id), 160) + ".json")},
            {"star_url", s.api(fmt::format("/buckets/{}/stars.json", id))},
            {"url", s.api(path + ".json")},
            {"app_url", s.app(path)},
            {"dock", std::move(dock)},
            {"all_access", false}};
  Value record = std::move(m);
  // Runs after the tools were built, so a name changed here does not reach their buckets. Lists
  // and messages added later do take the changed name.
  if (wanted.Edit) wanted.Edit(record);
  s.recordings.at(id).record = std::move(record);
  // projects.json reads this vector, so the project is listed only once its record is complete.
  s.projects.push_back(id);
  return seeded;
}

// Throws if the ID does not belong to a to-do set. The Edit is kept with the list and runs on each
// serving, so it sees the current ratio, both on the list's own URL and in the set's summary.
std::int64_t FakeBasecamp::addTodolist(std::int64_t todosetID, TodolistSeed wanted) {
  State& s = *state_;
  const std::lock_guard lock(s.mu);
  Recording& set = s.find(todosetID, Kind::kTodoset, "to-do set");
  const std::int64_t id = s.nextRecording++;
  const std::int64_t project = set.project;
  const std::string created = s.stamp(wanted.CreatedAt);
  const std::string path = fmt::format("/buckets/{}/todolists/{}", project, id);
  Members m = s.recordingBase(id, project, created, wanted.Name, "Todolist", path, true);
  s.addDiscussion(m, id, project);
  m.push_back({"position", static_cast<std::int64_t>(set.children.size() + 1)});
  m.push_back({"parent", s.parentOf(todosetID)});
  m.push_back({"bucket", s.bucket(project)});
  m.push_back({"creator", s.person(Person{})});
  m.push_back({"description", wanted.Description});
  m.push_back({"description_attachments", Array{}});
  m.push_back({"completed", false});
  m.push_back({"completed_ratio", "0/0"});
  m.push_back({"name", wanted.Name});
  m.push_back({"color", nullptr});
  m.push_back({"groups_url", s.api(path + "/groups.json")});
  m.push_back({"todos_url", s.api(path + "/todos.json")});
  m.push_back({"app_todos_url", s.app(path + "/todos")});
  m.push_back({"comments_app_url", s.app(path + "#comments")});
  Recording rec = recordingOf(Kind::kTodolist, project, todosetID);
  rec.record = std::move(m);
  // Replaces the "active" that recordingBase() wrote, in place. Since it is stored, the list
  // filter obeys it.
  setMember(rec.record, "status", wanted.Status);
  rec.edit = std::move(wanted.Edit);
  s.recordings.emplace(id, std::move(rec));
  set.children.push_back(id);
  return id;
}

std::int64_t FakeBasecamp::addTodo(std::int64_t todolistID, TodoSeed wanted) {
  const std::lock_guard lock(state_->mu);
  // Called only for its check of the ID and kind, which throws before anything is added.
  state_->find(todolistID, Kind::kTodolist, "to-do list");
  return state_->addTodo(todolistID, false, std::move(wanted));
}

std::int64_t FakeBasecamp::addLooseTodo(std::int64_t todosetID, TodoSeed wanted) {
  const std::lock_guard lock(state_->mu);
  state_->find(todosetID, Kind::kTodoset, "to-do set");
  return state_->addTodo(todosetID, true, std::move(wanted));
}

// The subject serves as both title and subject. The Edit runs once before storage, and the board's
// messages_count grows by itself because present() counts the children.
std::int64_t FakeBasecamp::addMessage(std::int64_t messageBoardID, MessageSeed wanted) {
  State& s = *state_;
  const std::lock_guard lock(s.mu);
  Recording& board = s.find(messageBoardID, Kind::kMessageBoard, "message board");
  const std::int64_t id = s.nextRecording++;
  const std::int64_t project = board.project;
  const std::string created = s.stamp(wanted.CreatedAt);
  Members m = s.recordingBase(id, project, created, wanted.Subject, "Message",
                              fmt::format("/buckets/{}/messages/{}", project, id), true);
  s.addDiscussion(m, id, project);
  m.push_back({"parent", s.parentOf(messageBoardID)});
  m.push_back({"bucket", s.bucket(project)});
  m.push_back({"creator", s.person(wanted.Creator)});
  m.push_back({"content", wanted.Content});
  m.push_back({"content_attachments", Array{}});
  m.push_back({"subject", wanted.Subject});
  Recording rec = recordingOf(Kind::kMessage, project, messageBoardID);
  rec.record = std::move(m);
  if (wanted.Edit) wanted.Edit(rec.record);
  s.recordings.emplace(id, std::move(rec));
  board.children.push_back(id);
  return id;
}

std::int64_t FakeBasecamp::addEvent(std::int64_t projectID, EventSeed wanted) {
  State& s = *state_;
  const std::lock_guard lock(s.mu);
  Recording& project = s.find(projectID, Kind::kProject, "project");
  // Events take IDs from their own counter, and each one also uses up a recording ID for its
  // subject. No record is stored under that second ID, so the event's url leads to a 404 unless a
  // fixed reply covers it.
  const std::int64_t id = s.nextEvent++;
  // The recording the event is about; events only point at it.
  const std::int64_t subject = s.nextRecording++;
  const std::string path = fmt::format("/buckets/{}/recordings/{}", projectID, subject);
  // Taken from the project as its Edit left it, so a removed member becomes an empty string below.
  const std::string* projectURL = stringMember(project.record, "url");
  const std::string* projectApp = stringMember(project.record, "app_url");
  Members m{
      {"id", id},
      {"created_at", s.stamp(wanted.CreatedAt)},
      {"kind", wanted.Kind},
      {"parent_recording_id", subject},
      {"url", s.api(path + ".json")},
      {"app_url", wanted.AppURL ? *wanted.AppURL : s.app(path)},
      {"creator", s.person(wanted.Creator)},
      {"action", wanted.Action},
      {"target", wanted.Target ? Value(*wanted.Target) : Value(nullptr)},
      {"title", wanted.Title},
      {"summary_excerpt", wanted.SummaryExcerpt ? Value(*wanted.SummaryExcerpt) : Value(nullptr)},
      {"avatars_sample", Array{}},
      {"bucket", Members{{"id", projectID},
                         {"name", s.projectName(projectID)},
                         {"url", projectURL != nullptr ? *projectURL : std::string()},
                         {"app_url", projectApp != nullptr ? *projectApp : std::string()}}}};
  Recording rec = recordingOf(Kind::kEvent, projectID, projectID);
  rec.record = std::move(m);
  if (wanted.Edit) wanted.Edit(rec.record);
  s.recordings.emplace(id, std::move(rec));
  // A project's children are its events, and the timeline serves them in the order added.
  project.children.push_back(id);
  return id;
}

// Loads the fixture manifest into the fixed replies. Each route needs a path, a body file and an
// integer status; headers are optional. All files are read into a local map before the lock is
// taken, so an error throws without leaving a partial set behind.
void FakeBasecamp::seedFixtures() {
  auto manifest = platform::json::parse(fixtureText("manifest.json"));
  if (!manifest) throw std::runtime_error("fixture manifest: " + manifest.error().message);
  const Value* routes = manifest->find("routes");
  if (routes == nullptr || !routes->isArray())
    throw std::runtime_error("fixture manifest: no routes");
  std::map<std::string, FakeReply> loaded;
  for (const Value& route : routes->asArray()) {
    const std::string* path = stringMember(route, "path");
    const std::string* body = stringMember(route, "body");
    const Value* status = route.find("status");
    if (path == nullptr || body == nullptr || status == nullptr || !status->asInt64()) {
      throw std::runtime_error("fixture manifest: a route lacks path, body or status");
    }
    FakeReply answer = reply(static_cast<int>(*status->asInt64()), fixtureText(*body));
    if (const Value* headers = route.find("headers"); headers != nullptr && headers->isObject()) {
      for (const Member& h : headers->asObject()) {
        // Header values that are not strings are passed over.
        if (h.value.isString()) answer.Headers.emplace_back(h.key, h.value.asString());
      }
    }
    loaded[*path] = std::move(answer);
  }
  const std::lock_guard lock(state_->mu);
  // A fixture replaces an earlier reply for the same target and leaves the others in place.
  for (auto& [target, answer] : loaded) state_->fixedReplies[target] = std::move(answer);
}

// Goes to the end of the queue, so an older fault that fits the same request is used first.
void FakeBasecamp::inject(Fault fault) {
  const std::lock_guard lock(state_->mu);
  state_->faults.push_back(std::move(fault));
}

void FakeBasecamp::clearFaults() {
  const std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

void FakeBasecamp::onRequest(std::function<void(const RecordedRequest&)> observer) {
  const std::lock_guard lock(state_->mu);
  state_->observer = std::move(observer);
}

// The total time spent building answers. A fault's Delay is only recorded in the reply, so it is
// not part of this.
std::chrono::nanoseconds FakeBasecamp::serviceTime() const {
  return std::chrono::nanoseconds(state_->serviceNanos.load());
}

std::size_t FakeBasecamp::bodyBytesServed() const { return state_->bytes.load(); }

}  // namespace testsupport
