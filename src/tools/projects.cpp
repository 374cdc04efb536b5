/*
 * Fetches single projects, looks up their dock items and searches the project listing. The other
 * tools start from getProject and use the dock lookups to get from a project to the address of one
 * of its parts. The two listing tools walk the same pages with different filters, and append a
 * line for each match as it arrives instead of storing records.
 */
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
  // A missing project_id argument reads as 0, so it ends here with a clear message.
  if (id == 0) return platform::fail("project_id is required");
  Project p;
  if (auto st = upstream::getJSON(app, ctx, fmt::format("/projects/{}.json", id), p); !st) {
    return std::unexpected(st.error());
  }
  return p;
}

std::string dockURL(const Project& p, std::string_view name) {
  for (const DockItem& d : p.Dock) {
    // Disabled items are passed over, so a later enabled one with the same name is still found.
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
                                               std::string_view status, std::uint64_t limit) {
  // Only the lines of the first `limit` projects with the status are kept while walking.
  std::uint64_t count = 0;
  // Gathered apart from the heading, because the count in the heading is known only after the
  // walk.
  std::string lines;
  const auto walked = upstream::forEachRecord<ProjectListing>(
      app, ctx, upstream::apiURL(app, "/projects.json"), kProjectPages, [&](ProjectListing&& p) {
        // The count stops at the limit: 120 matching projects with a limit of 50 are headed
        // "Projects (50):".
        if ((!status.empty() && p.Status != status) || count >= limit) return;
        ++count;
        lines += fmt::format("- {} [ID {}] \u2014 {}\n  {}\n", p.Name, p.ID, p.Status, p.AppURL);
      });
  if (!walked) return std::unexpected(walked.error());
  return fmt::format("Projects ({}):\n", count) + lines;
}

platform::Result<std::string> toolFindProject(App& app, const platform::Context& ctx,
                                              std::string_view q) {
  // An empty search text would match every name, so a blank query is refused before any request.
  if (platform::trimSpace(q).empty()) return platform::fail("query is required");
  // The white space around the query stays part of it: " web" finds "Our web site" only.
  const std::string needle = platform::toLower(q);
  std::string out;
  const auto walked = upstream::forEachRecord<ProjectListing>(
      app, ctx, upstream::apiURL(app, "/projects.json"), kProjectPages, [&](ProjectListing&& p) {
        if (platform::toLower(p.Name).find(needle) == std::string::npos) return;
        out += fmt::format("- {} [ID {}]\n  {}\n", p.Name, p.ID, p.AppURL);
      });
  if (!walked) return std::unexpected(walked.error());
  // Each match appends text, so an empty report means that nothing matched.
  if (out.empty()) return std::string("No matching projects found.");
  return out;
}

}  // namespace tools
