#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "tools/records.hpp"

namespace tools {

// Hands every to-do of the project to `take` one by one as they are read (from its enabled to-do
// set, list by list in the lists' order), so that a caller need not hold every to-do at once, and
// after each list tells `listDone` whether the list was read whole: when not, the caller drops
// what that list handed over, as one unreadable list must not hide the others. A project without
// an enabled to-do set has none. Fails when the set or its lists cannot be read; the to-dos
// handed over until then are to be dropped too.
[[nodiscard]] platform::Status forEachTodo(App& app, const platform::Context& ctx, const Project& p,
                                           const std::function<void(Todo&&)>& take,
                                           const std::function<void(bool)>& listDone);

// The project's incomplete to-dos (with `overdue`, only those due before today in the local
// time zone), earliest due first with undated ones ahead of all, at most `limit` of them. Holds
// at most `limit` to-dos beyond the list being read.
[[nodiscard]] platform::Result<std::string> toolTodos(App& app, const platform::Context& ctx,
                                                      std::int64_t pid, bool overdue,
                                                      std::uint64_t limit);

}  // namespace tools
