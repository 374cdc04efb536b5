#include "tools/todos.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "platform/time.hpp"
#include "tools/leading.hpp"
#include "tools/projects.hpp"
#include "tools/text.hpp"
#include "upstream/client.hpp"

namespace tools {
namespace {

// Lists of a to-do set, and to-dos of a list, are read from at most this many pages each.
constexpr int kTodoPages = 10;

}  // namespace

platform::Status forEachTodo(App& app, const platform::Context& ctx, const Project& p,
                             const std::function<void(Todo&&)>& take,
                             const std::function<void(bool)>& listDone) {
  const std::string setURL = dockURL(p, "todoset");
  if (setURL.empty()) return {};
  TodoSet set;
  if (auto st = upstream::getAbsolute(app, ctx, setURL, set); !st) return st;
  std::string listsURL = set.TodolistsURL;
  if (listsURL.empty()) {
    listsURL = fmt::format("{}/{}/buckets/{}/todosets/{}/todolists.json", app.origins.api,
                           upstream::accountID(app), p.ID, findDockID(p, "todoset"));
  }
  // Each list is read as soon as its record is, so no more than a page of lists is held.
  return upstream::forEachRecord<TodoList>(app, ctx, listsURL, kTodoPages, [&](TodoList&& list) {
    std::string todosURL = list.TodosURL;
    if (todosURL.empty()) {
      todosURL = fmt::format("{}/{}/buckets/{}/todolists/{}/todos.json", app.origins.api,
                             upstream::accountID(app), p.ID, list.ID);
    }
    // One unreadable list must not hide the others.
    listDone(
        static_cast<bool>(upstream::forEachRecord<Todo>(app, ctx, todosURL, kTodoPages, take)));
  });
}

namespace {

// A to-do kept for the report. The walk order breaks ties of the due date, as a stable sort
// would.
struct DueTodo {
  std::string DueOn;
  std::size_t Order = 0;
  std::string Content;
  std::vector<Person> Assignees;
  std::string AppURL;
};

bool earlier(const DueTodo& a, const DueTodo& b) {
  return std::tie(a.DueOn, a.Order) < std::tie(b.DueOn, b.Order);
}

using EarliestDue = Leading<DueTodo, decltype(&earlier)>;

}  // namespace

platform::Result<std::string> toolTodos(App& app, const platform::Context& ctx, std::int64_t pid,
                                        bool overdue, std::uint64_t limit) {
  auto project = getProject(app, ctx, pid);
  if (!project) return std::unexpected(project.error());

  // Only the `limit` earliest due are kept while walking, and of the list being read no more;
  // a list that cannot be read whole drops out.
  EarliestDue all(limit, earlier);
  EarliestDue list(limit, earlier);
  std::size_t order = 0;
  const std::string today = app.clock.todayLocal();
  const auto walked = forEachTodo(
      app, ctx, *project,
      [&](Todo&& t) {
        if (t.Completed) return;
        if (overdue && (t.DueOn.empty() || !(t.DueOn < today))) return;
        list.offer({std::move(t.DueOn), order++, std::move(t.Content), std::move(t.Assignees),
                    std::move(t.AppURL)});
      },
      [&](bool read) {
        if (read) {
          list.moveInto(all);
        } else {
          (void)list.take();
        }
      });
  if (!walked) return std::unexpected(walked.error());
  const std::vector<DueTodo> kept = all.take();

  std::string out = fmt::format("{} \u2014 {} {} to-dos\n", project->Name, kept.size(),
                                overdue ? "overdue" : "open");
  for (const DueTodo& t : kept) {
    out += fmt::format("- {} \u2014 due {}", stripHTML(t.Content),
                       t.DueOn.empty() ? std::string_view("no due date") : t.DueOn);
    if (!t.Assignees.empty()) {
      out += " \u2014 ";
      for (std::size_t i = 0; i < t.Assignees.size(); ++i) {
        if (i > 0) out += ", ";
        out += t.Assignees[i].Name;
      }
    }
    out += fmt::format("\n  {}\n", t.AppURL);
  }
  if (kept.empty()) out += "No matching to-dos found.\n";
  return out;
}

}  // namespace tools
