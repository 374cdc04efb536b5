#pragma once

// URL and origin parsing for both directions: what the HTTP client accepts and connects to, and
// the host an Origin header names.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace platform {

// Only absolute http and https URLs go out: curl would otherwise guess a scheme for "host/path".
// Fails with the reason a URL is refused; loads libcurl, whose parser decides.
[[nodiscard]] Status checkURL(const std::string& url);

// The origin that an absolute http(s) URL names, as send would connect to it: scheme and host in
// lower case, then the port, always written ("https://example.com:443"). Fails, with send's
// wording, for every URL that send refuses.
[[nodiscard]] Result<std::string> originOf(std::string_view url);

// The host of an origin or URL ("scheme://host[:port][/...]"), lower-cased, brackets kept; empty
// when there is none or an IPv6 literal is malformed. Lexical only, so checking a browser's Origin
// never loads libcurl.
[[nodiscard]] std::string hostOf(std::string_view url);

// The origin of a fixed URL, worked out on first use (that loads libcurl) and then kept.
// Thread-safe.
class OriginOnce {
 public:
  explicit OriginOnce(std::string url) : url_(std::move(url)) {}

  [[nodiscard]] const Result<std::string>& get() const {
    std::call_once(once_, [this] { origin_ = originOf(url_); });
    return origin_;
  }

 private:
  std::string url_;
  mutable std::once_flag once_;
  mutable Result<std::string> origin_{std::unexpected(Error{})};  // set under once_
};

}  // namespace platform
