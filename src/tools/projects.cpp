#include "tools/projects.hpp"

#include <vector>

#include <fmt/format.h>

#include "platform/unicode.hpp"
#include "upstream/client.hpp"

namespace tools {
namespace {

// Projects are listed from at most this many pages.
constexpr int kProjectPages = 5;

}  // namespace

platform::Result<Project> getProject(App& app, const platform::Context& ctx, std::int64_t id) {
  if (id == 0) return platform::fail("project_id is required");
  Project p;
  if (auto st = upstream::getJSON(app, ctx, fmt::format("/projects/{}.json", id), p); !st) {
    return std::unexpected(st.error());
  }
  return p;
}

std::string dockURL(const Project& p, std::string_view name) {
  for (const DockItem& d : p.Dock) {
    if (d.Name == name && d.Enabled) return d.URL;
  }
  return {};
}

std::int64_t findDockID(const Project& p, std::string_view name) {
  for (const DockItem& d : p.Dock) {
    if (d.Name == name) return d.ID;
  }
  return 0;
}

platform::Result<std::string> toolListProjects(App& app, const platform::Context& ctx,
                                               std::string_view status, std::int64_t limit) {
  std::vector<Project> projects;
  if (auto st = upstream::getAll(app, ctx, "/projects.json", projects, kProjectPages); !st) {
    return std::unexpected(st.error());
  }
  if (!status.empty())
    std::erase_if(projects, [&](const Project& p) { return p.Status != status; });
  if (limit < static_cast<std::int64_t>(projects.size())) {
    projects.resize(static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
  }
  std::string out = fmt::format("Projects ({}):\n", projects.size());
  for (const Project& p : projects) {
    out += fmt::format("- {} [ID {}] \u2014 {}\n  {}\n", p.Name, p.ID, p.Status, p.AppURL);
  }
  return out;
}

platform::Result<std::string> toolFindProject(App& app, const platform::Context& ctx,
                                              std::string_view q) {
  if (platform::trimSpace(q).empty()) return platform::fail("query is required");
  std::vector<Project> projects;
  if (auto st = upstream::getAll(app, ctx, "/projects.json", projects, kProjectPages); !st) {
    return std::unexpected(st.error());
  }
  // The white space around the query stays part of it: " web" finds "Our web site" only.
  const std::string needle = platform::toLower(q);
  std::string out;
  for (const Project& p : projects) {
    if (platform::toLower(p.Name).find(needle) == std::string::npos) continue;
    out += fmt::format("- {} [ID {}]\n  {}\n", p.Name, p.ID, p.AppURL);
  }
  if (out.empty()) return std::string("No matching projects found.");
  return out;
}

}  // namespace tools
