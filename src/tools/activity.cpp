#include "tools/activity.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/time.hpp"
#include "tools/projects.hpp"
#include "tools/records.hpp"
#include "tools/text.hpp"
#include "upstream/client.hpp"

namespace tools {
namespace {

// Posts and timeline events are read from at most this many pages.
constexpr int kMessagePages = 5;
constexpr int kTimelinePages = 5;

template <class T>
void keepFirst(std::vector<T>& items, std::int64_t limit) {
  if (limit < static_cast<std::int64_t>(items.size())) {
    items.resize(static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
  }
}

}  // namespace

platform::Result<std::string> toolMessages(App& app, const platform::Context& ctx, std::int64_t pid,
                                           std::int64_t limit) {
  auto project = getProject(app, ctx, pid);
  if (!project) return std::unexpected(project.error());
  const std::string boardURL = dockURL(*project, "message_board");
  if (boardURL.empty()) return std::string("No message board enabled for this project.");
  MessageBoard board;
  if (auto st = upstream::getAbsolute(app, ctx, boardURL, board); !st) {
    return std::unexpected(st.error());
  }
  std::string listURL = board.MessagesURL;
  if (listURL.empty()) {
    listURL =
        fmt::format("{}/{}/buckets/{}/message_boards/{}/messages.json", app.origins.api,
                    upstream::accountID(app), project->ID, findDockID(*project, "message_board"));
  }
  std::vector<Message> posts;
  if (auto st = upstream::getAllAbsolute(app, ctx, listURL, posts, kMessagePages); !st) {
    return std::unexpected(st.error());
  }
  // Newest first by the raw text; offsets are not normalised.
  std::stable_sort(posts.begin(), posts.end(),
                   [](const Message& a, const Message& b) { return a.CreatedAt > b.CreatedAt; });
  keepFirst(posts, limit);

  std::string out = fmt::format("{} \u2014 recent messages\n", project->Name);
  for (const Message& m : posts) {
    out += fmt::format("- {} \u2014 {} \u2014 {}\n  {}\n", m.Subject, m.Creator.Name,
                       shortDate(m.CreatedAt), m.AppURL);
  }
  if (posts.empty()) out += "No messages found.\n";
  return out;
}

platform::Result<std::string> toolActivity(App& app, const platform::Context& ctx, std::int64_t pid,
                                           std::int64_t days, std::int64_t limit) {
  auto project = getProject(app, ctx, pid);
  if (!project) return std::unexpected(project.error());
  std::vector<Event> events;
  if (auto st = upstream::getAll(app, ctx, fmt::format("/projects/{}/timeline.json", pid), events,
                                 kTimelinePages);
      !st) {
    return std::unexpected(st.error());
  }
  const platform::Instant cutoff = platform::activityCutoff(days);
  // Events whose time does not parse are kept: better shown than silently lost.
  std::erase_if(events, [&](const Event& e) {
    const auto at = platform::parseRFC3339(e.CreatedAt);
    return at && at->At < cutoff;
  });
  keepFirst(events, limit);

  std::string out = fmt::format("{} \u2014 activity from last {} days\n", project->Name, days);
  for (const Event& e : events) {
    std::string_view title = "Activity update";
    for (const std::string* candidate :
         {&e.Title, &e.SummaryExcerpt, &e.Action, &e.Target, &e.Kind}) {
      if (!candidate->empty()) {
        title = *candidate;
        break;
      }
    }
    const std::string cleanTitle = stripHTML(title);
    out += fmt::format("- {} \u2014 {} \u2014 {}\n", cleanTitle, e.Creator.Name,
                       shortDate(e.CreatedAt));
    if (!e.SummaryExcerpt.empty()) {
      const std::string excerpt = stripHTML(e.SummaryExcerpt);
      if (excerpt != cleanTitle) {
        out += fmt::format("  Comment/details: {}\n", redactSecrets(excerpt));
      }
    }
    if (!e.AppURL.empty()) out += fmt::format("  {}\n", e.AppURL);
  }
  if (events.empty()) out += "No recent activity found.\n";
  return out;
}

}  // namespace tools
