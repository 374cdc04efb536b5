#include "tools/todos.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "platform/time.hpp"
#include "tools/projects.hpp"
#include "tools/text.hpp"
#include "upstream/client.hpp"

namespace tools {
namespace {

// Lists of a to-do set, and to-dos of a list, are read from at most this many pages each.
constexpr int kTodoPages = 10;

}  // namespace

platform::Status forEachTodo(App& app, const platform::Context& ctx, const Project& p,
                             const std::function<void(Todo&&)>& take) {
  const std::string setURL = dockURL(p, "todoset");
  if (setURL.empty()) return {};
  TodoSet set;
  if (auto st = upstream::getAbsolute(app, ctx, setURL, set); !st) return st;
  std::string listsURL = set.TodolistsURL;
  if (listsURL.empty()) {
    listsURL = fmt::format("{}/{}/buckets/{}/todosets/{}/todolists.json", app.origins.api,
                           upstream::accountID(app), p.ID, findDockID(p, "todoset"));
  }
  std::vector<TodoList> lists;
  if (auto st = upstream::getAllAbsolute(app, ctx, listsURL, lists, kTodoPages); !st) return st;
  for (const TodoList& list : lists) {
    std::string todosURL = list.TodosURL;
    if (todosURL.empty()) {
      todosURL = fmt::format("{}/{}/buckets/{}/todolists/{}/todos.json", app.origins.api,
                             upstream::accountID(app), p.ID, list.ID);
    }
    std::vector<Todo> listTodos;
    // One unreadable list must not hide the others.
    if (!upstream::getAllAbsolute(app, ctx, todosURL, listTodos, kTodoPages)) continue;
    for (Todo& t : listTodos) take(std::move(t));
  }
  return {};
}

platform::Result<std::vector<Todo>> collectTodos(App& app, const platform::Context& ctx,
                                                 const Project& p) {
  std::vector<Todo> todos;
  if (auto st = forEachTodo(app, ctx, p, [&](Todo&& t) { todos.push_back(std::move(t)); }); !st) {
    return std::unexpected(st.error());
  }
  return todos;
}

platform::Result<std::string> toolTodos(App& app, const platform::Context& ctx, std::int64_t pid,
                                        bool overdue, std::int64_t limit) {
  auto project = getProject(app, ctx, pid);
  if (!project) return std::unexpected(project.error());

  // Only the `limit` earliest due are kept while walking (a bounded max-heap), so a call holds a
  // few records however many to-dos the project has. The walk order breaks ties, as a stable
  // sort would.
  struct Kept {
    std::string DueOn;
    std::size_t Order = 0;
    std::string Content;
    std::vector<Person> Assignees;
    std::string AppURL;
  };
  const auto earlier = [](const Kept& a, const Kept& b) {
    return std::tie(a.DueOn, a.Order) < std::tie(b.DueOn, b.Order);
  };
  const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0));
  std::vector<Kept> kept;
  std::size_t order = 0;
  const std::string today = platform::todayLocal();
  const auto walked = forEachTodo(app, ctx, *project, [&](Todo&& t) {
    if (t.Completed) return;
    if (overdue && (t.DueOn.empty() || !(t.DueOn < today))) return;
    Kept k{std::move(t.DueOn), order++, std::move(t.Content), std::move(t.Assignees),
           std::move(t.AppURL)};
    if (kept.size() < cap) {
      kept.push_back(std::move(k));
      std::push_heap(kept.begin(), kept.end(), earlier);
    } else if (!kept.empty() && earlier(k, kept.front())) {
      std::pop_heap(kept.begin(), kept.end(), earlier);
      kept.back() = std::move(k);
      std::push_heap(kept.begin(), kept.end(), earlier);
    }
  });
  if (!walked) return std::unexpected(walked.error());
  std::sort_heap(kept.begin(), kept.end(), earlier);

  std::string out = fmt::format("{} \u2014 {} {} to-dos\n", project->Name, kept.size(),
                                overdue ? "overdue" : "open");
  for (const Kept& t : kept) {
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
