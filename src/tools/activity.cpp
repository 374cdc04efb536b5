/*
 * Builds two plain-text reports about one project: its newest message-board posts and its recent
 * timeline events. Both functions fetch the project first, so a bad ID or a failed fetch ends them
 * before a listing is walked. They then walk the pages of records with a callback that keeps only
 * what the report can show, and format the text once the walk has succeeded. A failed walk
 * therefore gives its error and no partial report. Posts are sorted here, while events stay in the
 * order in which the walk delivers them.
 */
#include "tools/activity.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/time.hpp"
#include "tools/leading.hpp"
#include "tools/projects.hpp"
#include "tools/records.hpp"
#include "tools/text.hpp"
#include "upstream/client.hpp"

namespace tools {
namespace {

// Posts and timeline events are read from at most this many pages.
constexpr int kMessagePages = 5;
constexpr int kTimelinePages = 5;

}  // namespace

platform::Result<std::string> toolMessages(App& app, const platform::Context& ctx, std::int64_t pid,
                                           std::uint64_t limit) {
  auto project = getProject(app, ctx, pid);
  if (!project) return std::unexpected(project.error());
  const std::string boardURL = dockURL(*project, "message_board");
  // No usable board is an ordinary answer, not an error. dockURL gives an empty string for a
  // missing or disabled item, and also for an enabled one whose url is empty.
  if (boardURL.empty()) return std::string("No message board enabled for this project.");
  MessageBoard board;
  if (auto st = upstream::getAbsolute(app, ctx, boardURL, board); !st) {
    return std::unexpected(st.error());
  }
  std::string listURL = board.MessagesURL;
  // Without a messages_url in the board record the address is put together from its parts: for
  // project 7 with board 9 it ends in /buckets/7/message_boards/9/messages.json.
  if (listURL.empty()) {
    listURL =
        fmt::format("{}/{}/buckets/{}/message_boards/{}/messages.json", app.origins.api,
                    upstream::accountID(app), project->ID, findDockID(*project, "message_board"));
  }
  // Only the `limit` newest posts are kept while walking (a bounded max-heap); the walk order
  // breaks ties between equal times, as a stable sort would. Times are compared as raw text;
  // offsets are not normalised.
  struct Kept {
    // Position in the walk, counted from 0 across all pages. It is unique, so no two entries ever
    // compare as equal.
    std::size_t Order = 0;
    Message Post;
  };
  const auto newer = [](const Kept& a, const Kept& b) {
    return a.Post.CreatedAt > b.Post.CreatedAt ||
           (a.Post.CreatedAt == b.Post.CreatedAt && a.Order < b.Order);
  };
  // With limit 2 and posts timed T1, T3, T2, the heap fills with T1 and T3 and has the oldest, T1,
  // in front; T2 is newer and replaces it, so the result is T3, T2. A limit of 0 keeps nothing.
  Leading<Kept, decltype(newer)> newest(limit, newer);
  std::size_t order = 0;
  const auto walked =
      upstream::forEachRecord<Message>(app, ctx, listURL, kMessagePages,
                                       [&](Message&& m) { newest.offer({order++, std::move(m)}); });
  if (!walked) return std::unexpected(walked.error());
  const std::vector<Kept> kept = newest.take();

  std::string out = fmt::format("{} \u2014 recent messages\n", project->Name);
  for (const Kept& k : kept) {
    const Message& m = k.Post;
    out += fmt::format("- {} \u2014 {} \u2014 {}\n  {}\n", m.Subject, m.Creator.Name,
                       shortDate(m.CreatedAt), m.AppURL);
  }
  if (kept.empty()) out += "No messages found.\n";
  return out;
}

platform::Result<std::string> toolActivity(App& app, const platform::Context& ctx, std::int64_t pid,
                                           std::int64_t days, std::uint64_t limit) {
  auto project = getProject(app, ctx, pid);
  if (!project) return std::unexpected(project.error());
  const platform::Instant cutoff = platform::localDaysBefore(app.clock.now(), days);
  // Only the first `limit` recent events are kept while walking. Events whose time does not
  // parse are kept: better shown than silently lost.
  std::vector<Event> events;
  const auto walked = upstream::forEachRecord<Event>(
      app, ctx, upstream::apiURL(app, fmt::format("/projects/{}/timeline.json", pid)),
      kTimelinePages, [&](Event&& e) {
        // This return leaves only the callback, which has no result to stop the walk with. Later
        // records are dropped one by one, and an error on a later page still fails the report.
        if (events.size() >= limit) return;
        const auto at = platform::parseRFC3339(e.CreatedAt);
        // Only events strictly before the cutoff are dropped; one exactly at it stays.
        if (at && at->At < cutoff) return;
        events.push_back(std::move(e));
      });
  if (!walked) return std::unexpected(walked.error());

  std::string out = fmt::format("{} \u2014 activity from last {} days\n", project->Name, days);
  for (const Event& e : events) {
    std::string_view title = "Activity update";
    // The first non-empty field wins: with no title and no excerpt, an action of "created" becomes
    // the title. The view points into e or at the literal, and both outlive its use.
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
      // When the excerpt itself served as the title, the two cleaned texts are equal and the line
      // is not repeated.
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
