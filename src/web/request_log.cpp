#include "web/request_log.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "platform/escape.hpp"
#include "platform/log.hpp"

namespace web {
namespace {

void logCompleted(const platform::Request& r) {
  const auto elapsed = std::chrono::steady_clock::now() - r.received();
  std::string line;
  line.reserve(r.method().size() + r.path().size() + 16);
  // Escaped, so that a client cannot split a log line or forge one.
  platform::appendEscapedControls(line, r.method(), platform::QuoteMarks::kKept);
  line.push_back(' ');
  platform::appendEscapedControls(line, r.path(), platform::QuoteMarks::kKept);
  line.push_back(' ');
  line.append(formatDuration(elapsed));
  platform::logLine(line);
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  // Round to whole milliseconds, halves away from zero.
  const std::int64_t ms = ns >= 0 ? (ns + 500'000) / 1'000'000 : -((-ns + 500'000) / 1'000'000);
  if (ms == 0) return "0s";
  const bool negative = ms < 0;
  const std::uint64_t total =
      negative ? static_cast<std::uint64_t>(-(ms + 1)) + 1 : static_cast<std::uint64_t>(ms);
  std::string out = negative ? "-" : "";
  if (total < 1000) return out + std::to_string(total) + "ms";
  const std::uint64_t hours = total / 3'600'000;
  const std::uint64_t minutes = (total / 60'000) % 60;
  const std::uint64_t seconds = (total / 1000) % 60;
  const std::uint64_t millis = total % 1000;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (millis > 0) {
    std::string frac = fmt::format("{:03}", millis);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "s";
}

namespace {

// Logs the request once the part of its handling that just ran leaves nothing to come: the part
// after the body, or the deferred part, logs it when it ends, or when the server refuses it.
void logWhenComplete(platform::Request& r, platform::Response& w) {
  const auto refused = [](platform::Response& w2) {
    // Refused (no room for the body, no thread): the 503 is logged like any other reply.
    w2.refused = [inner = std::move(w2.refused)](platform::Request& r3, platform::Response& w3) {
      if (inner) inner(r3, w3);
      logCompleted(r3);
    };
  };
  if (w.afterBody) {
    w.readBodyThen([rest = std::move(w.afterBody)](platform::Request& r2, platform::Response& w2) {
      rest(r2, w2);
      logWhenComplete(r2, w2);
    });
    refused(w);
    return;
  }
  if (w.deferred) {
    w.defer([rest = std::move(w.deferred)](platform::Request& r2, platform::Response& w2) {
      rest(r2, w2);
      logCompleted(r2);
    });
    refused(w);
    return;
  }
  logCompleted(r);
}

}  // namespace

platform::Handler logRequests(platform::Handler next) {
  return [next = std::move(next)](platform::Request& r, platform::Response& w) {
    next(r, w);
    logWhenComplete(r, w);
  };
}

}  // namespace web
