#pragma once

// Authenticated GET requests to the Basecamp API: single records, and lists read page after page
// through the Link header. Every operation asks for a valid token before each request, sends
// nothing but GETs, and passes every error on unchanged. Thread-safe; no state of its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace upstream {

// Bytes of an error body kept for a single-record request; the rest is not read.
inline constexpr std::size_t kRecordErrorBodyLimit = 8192;
// Bytes read of one page or a successful record, whatever its status: 20 MiB after decompression.
// A longer body is cut and fails to decode.
inline constexpr std::size_t kPageBodyLimit = platform::kBodyLimit;

// The connected account's ID (0 while none is connected), read under app.mu.
[[nodiscard]] std::int64_t accountID(const App& app);

// The API origin, "/", the account ID in decimal (0 included) and path, which begins with "/".
[[nodiscard]] std::string apiURL(const App& app, std::string_view path);

// How much of an answer is read, and which read failures count.
enum class Fetch : std::uint8_t {
  kRecord,  // 2xx bodies up to 20 MiB, error bodies cut at 8192 bytes; a broken body fails
            // only a 2xx answer
  kPage,    // every body up to 20 MiB; a broken body always fails
};

// One authenticated GET of url: refuses a URL outside the API origin before anything is sent
// ("refusing to send the Basecamp token to \"<url>\": not the API origin"), then validToken's
// error, the client's transport error, or "Basecamp <status>: <body>" outside 2xx. On success
// gives the whole response (body and Link header).
[[nodiscard]] platform::Result<platform::HttpResponse> fetch(App& app, const platform::Context& ctx,
                                                             const std::string& url, Fetch kind);

// Takes the body of one page; may change it. An error ends the walk with it.
using PageSink = std::function<platform::Status(std::string& body)>;

// Fetches url and then each next page the Link header names, at most maxPages pages (none when
// maxPages <= 0 or url is empty), handing each body to eachPage in page order. Fails with the
// first fetch error or eachPage's first error.
[[nodiscard]] platform::Status walkPages(App& app, const platform::Context& ctx,
                                         std::string_view url, int maxPages,
                                         const PageSink& eachPage);

// One record from an absolute API URL: the first JSON value of the body, anything after it
// ignored; an empty body gives the decoder's end-of-input error.
template <class T>
[[nodiscard]] platform::Status getAbsolute(App& app, const platform::Context& ctx,
                                           std::string_view url, T& out) {
  auto response = fetch(app, ctx, std::string(url), Fetch::kRecord);
  if (!response) return std::unexpected(response.error());
  return platform::json::decodeFirst(response->body, out);
}

// One record from a path under the connected account (see apiURL).
template <class T>
[[nodiscard]] platform::Status getJSON(App& app, const platform::Context& ctx,
                                       std::string_view path, T& out) {
  return getAbsolute(app, ctx, apiURL(app, path), out);
}

// Hands each element of at most maxPages linked pages from an absolute API URL to take, decoded
// into T, in page order, one page in memory at a time. The error is the one decoding all
// elements as one array would give: a page that is not a JSON array first, else the first
// element that does not decode (the walk still reads its remaining pages to find the former, but
// take sees no element from then on). On failure take has seen a part of the walk.
template <class T, class F>
[[nodiscard]] platform::Status forEachRecord(App& app, const platform::Context& ctx,
                                             std::string_view url, int maxPages, F&& take) {
  std::optional<platform::Error> elementError;
  auto walked = walkPages(app, ctx, url, maxPages, [&](std::string& body) {
    return platform::json::decodeEach<T>(body, take, elementError);
  });
  if (!walked) return walked;
  if (elementError) return std::unexpected(std::move(*elementError));
  return {};
}

// All elements of at most maxPages linked pages from an absolute API URL, in page order, with
// forEachRecord's errors. out is replaced only when the whole walk succeeds.
template <class T>
[[nodiscard]] platform::Status getAllAbsolute(App& app, const platform::Context& ctx,
                                              std::string_view url, std::vector<T>& out,
                                              int maxPages) {
  std::vector<T> items;
  auto walked = forEachRecord<T>(app, ctx, url, maxPages,
                                 [&](T&& item) { items.push_back(std::move(item)); });
  if (!walked) return walked;
  out = std::move(items);
  return {};
}

// All elements of at most maxPages linked pages from a path under the connected account.
template <class T>
[[nodiscard]] platform::Status getAll(App& app, const platform::Context& ctx, std::string_view path,
                                      std::vector<T>& out, int maxPages) {
  return getAllAbsolute(app, ctx, apiURL(app, path), out, maxPages);
}

}  // namespace upstream
