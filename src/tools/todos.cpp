#include "tools/todos.hpp"

#include <algorithm>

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

platform::Result<std::vector<Todo>> collectTodos(App& app, const platform::Context& ctx,
                                                 const Project& p) {
  std::vector<Todo> todos;
  const std::string setURL = dockURL(p, "todoset");
  if (setURL.empty()) return todos;
  TodoSet set;
  if (auto st = upstream::getAbsolute(app, ctx, setURL, set); !st) {
    return std::unexpected(st.error());
  }
  std::string listsURL = set.TodolistsURL;
  if (listsURL.empty()) {
    listsURL = fmt::format("{}/{}/buckets/{}/todosets/{}/todolists.json", app.origins.api,
                           upstream::accountID(app), p.ID, findDockID(p, "todoset"));
  }
  std::vector<TodoList> lists;
  if (auto st = upstream::getAllAbsolute(app, ctx, listsURL, lists, kTodoPages); !st) {
    return std::unexpected(st.error());
  }
  for (const TodoList& list : lists) {
    std::string todosURL = list.TodosURL;
    if (todosURL.empty()) {
      todosURL = fmt::format("{}/{}/buckets/{}/todolists/{}/todos.json", app.origins.api,
                             upstream::accountID(app), p.ID, list.ID);
    }
    std::vector<Todo> listTodos;
    // One unreadable list must not hide the others.
    if (!upstream::getAllAbsolute(app, ctx, todosURL, listTodos, kTodoPages)) continue;
    todos.insert(todos.end(), std::make_move_iterator(listTodos.begin()),
                 std::make_move_iterator(listTodos.end()));
  }
  return todos;
}

platform::Result<std::string> toolTodos(App& app, const platform::Context& ctx, std::int64_t pid,
                                        bool overdue, std::int64_t limit) {
  auto project = getProject(app, ctx, pid);
  if (!project) return std::unexpected(project.error());
  auto todos = collectTodos(app, ctx, *project);
  if (!todos) return std::unexpected(todos.error());

  const std::string today = platform::todayLocal();
  std::erase_if(*todos, [&](const Todo& t) {
    if (t.Completed) return true;
    return overdue && (t.DueOn.empty() || !(t.DueOn < today));
  });
  std::stable_sort(todos->begin(), todos->end(),
                   [](const Todo& a, const Todo& b) { return a.DueOn < b.DueOn; });
  if (limit < static_cast<std::int64_t>(todos->size())) {
    todos->resize(static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
  }

  std::string out = fmt::format("{} \u2014 {} {} to-dos\n", project->Name, todos->size(),
                                overdue ? "overdue" : "open");
  for (const Todo& t : *todos) {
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
  if (todos->empty()) out += "No matching to-dos found.\n";
  return out;
}

}  // namespace tools
