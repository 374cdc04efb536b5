#pragma once

// What a handler sees of a request and builds as its reply.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform {

class Connection;
class RequestParser;

// One incoming request. Valid while its handler (and its deferred part) runs.
class Request {
 public:
  // The method exactly as received.
  [[nodiscard]] const std::string& method() const { return method_; }
  // The path with percent-escapes decoded, without the query.
  [[nodiscard]] const std::string& path() const { return path_; }
  // The query string as received, without "?".
  [[nodiscard]] const std::string& rawQuery() const { return rawQuery_; }
  // The first value of a header (name compared case-insensitively); empty when absent.
  [[nodiscard]] std::string_view header(std::string_view name) const;
  // Every value of a header, in order.
  [[nodiscard]] std::vector<std::string_view> headerValues(std::string_view name) const;

  // The body, at most limit bytes of it. The server reads at most ServerLimits::maxBody bytes;
  // the rest of a longer body is never read and the connection closes after the reply. Fails
  // when the client broke off or the whole-request deadline passed before the body was complete,
  // and in a handler that did not ask for the body with Response::readBodyThen.
  // The body is handed over: a second call gives the empty text.
  [[nodiscard]] Result<std::string> readBody(std::size_t limit);

  // The request's cancellation: stopped when the client disconnects while a deferred handler
  // runs. Handlers that do not defer never wait, so their context never stops.
  [[nodiscard]] Context context() const { return Context{stop_}; }

  // When the request's header was complete, before its body was read: its duration starts here.
  [[nodiscard]] std::chrono::steady_clock::time_point received() const { return received_; }

 private:
  friend class Connection;
  friend class RequestParser;
  struct HeaderField {
    std::uint32_t name, nameLength, value, valueLength;  // offsets into fields_
  };
  void reset();

  std::string method_;
  std::string path_;
  std::string rawQuery_;
  std::string fields_;  // header names and values, back to back
  std::vector<HeaderField> headers_;
  std::string body_;
  bool bodyUnread_ = false;  // the head is in, the body not yet read
  std::optional<Error> bodyError_;
  std::stop_token stop_;
  std::chrono::steady_clock::time_point received_;
};

// The reply a handler builds; the server adds Date and Content-Length (and Connection).
// A handler runs as soon as the request's head is complete: a reply that does not depend on the
// body goes out without the body being read.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set by readBodyThen(): the part of the handling that needs the body.
  std::function<void(Request&, Response&)> afterBody;
  // Set by defer(): the part of the handling that may block.
  std::function<void(Request&, Response&)> deferred;
  // Runs on the loop in place of `afterBody` or `deferred` when the server refuses it (no room
  // for the body, no thread to be had), once the 503 reply is set, so a wrapper can finish what
  // it began (the request log).
  std::function<void(Request&, Response&)> refused;

  // Sets a header, replacing every earlier value of that name (case-insensitive).
  void setHeader(std::string_view name, std::string value);
  // The rest of the handling needs the body: the server reads it, within the process's body
  // budget, and then runs `rest` on the loop (which may defer in turn). When the body does not
  // fit the budget, the reply is 503 with Retry-After and `rest` never runs.
  void readBodyThen(std::function<void(Request&, Response&)> rest) { afterBody = std::move(rest); }
  // The rest of the handling may block (outgoing requests): `rest` runs on a thread of its own
  // after the handler returns, with the request's cancellation armed; the reply is sent when
  // it returns.
  void defer(std::function<void(Request&, Response&)> rest) { deferred = std::move(rest); }
};

using Handler = std::function<void(Request&, Response&)>;

}  // namespace platform
