#pragma once

// Outgoing HTTP(S) requests through libcurl: one shared set-up for the whole process
// (connections, DNS, TLS sessions and the CA store are reused across requests and threads).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/url.hpp"

namespace platform {

// The most of one answer's body that is read unless a request asks for less: 20 MiB. A gzip body
// that expands beyond it is cut there like any other.
inline constexpr std::size_t kBodyLimit = std::size_t{20} * 1024 * 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Headers the caller sets; each replaces the client's own value of that name.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Reading stops silently after this many body bytes, counted after decompression: one cap for
  // 2xx answers, one for others.
  std::size_t successBodyLimit = kBodyLimit;
  std::size_t errorBodyLimit = kBodyLimit;
};

struct HttpResponse {
  int status = 0;
  // Code and reason phrase as the status line has them, e.g. "404 Not Found", or "404 " for an
  // empty phrase; the standard phrase when the line carries none (HTTP/2, or a bare
  // "HTTP/1.1 404"); just the code when no phrase is known.
  std::string statusText;
  // Value of the first Link header; empty when there is none.
  std::string link;
  std::string body;
  // Set when the status and headers arrived but reading the body failed part-way (connection
  // lost, time limit, cancellation); body then holds what arrived. Stopping at a cap is no error.
  std::optional<Error> bodyError;
};

// Thread-safe; one instance serves the whole process.
class HttpClient {
 public:
  // defaultUserAgent goes out on every request whose caller sets no User-Agent. Once no request
  // has run for idleTime, every connection is closed and the transfer thread ends.
  explicit HttpClient(std::string defaultUserAgent,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30),
                      std::chrono::milliseconds idleTime = std::chrono::seconds(90));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient(HttpClient&&) = delete;
  HttpClient& operator=(HttpClient&&) = delete;

  // Sends the request and waits for the answer. Fails, with a text that begins with the method
  // and the quoted URL (`Get "https://…": …`), when no answer's head arrived: no connection, TLS
  // failure, the overall time limit (connecting, redirects and the whole body count against it),
  // a URL that is not absolute http(s), a header that would break the request, or ctx cancelled
  // (the transfer is aborted at once). Up to 10 redirects are followed; Authorization never goes
  // to another scheme, host or port.
  [[nodiscard]] Result<HttpResponse> send(const HttpRequest& request, const Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
