#include "platform/url.hpp"

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/curl_library.hpp"
#include "platform/escape.hpp"

namespace platform {
namespace {

using curl::api;
using curl::loaded;
using curl::UrlHandle;

// The scheme of an absolute URL, lower-cased; empty for a relative reference or "host/path".
std::string schemeOf(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool other = ascii::isDigit(c) || c == '+' || c == '-' || c == '.';
    if (!ascii::isLetter(c) && (i == 0 || !other)) return {};
    scheme += ascii::lower(c);
  }
  return scheme;
}

// curl's parse of an absolute http(s) URL, the one send connects by.
Result<UrlHandle> parseURL(const std::string& url) {
  if (const auto scheme = schemeOf(url); scheme != "http" && scheme != "https") {
    return fail(fmt::format("unsupported protocol scheme {}", platform::goQuote(scheme)));
  }
  if (url.find('\0') != std::string::npos) return fail("invalid URL: it contains a NUL byte");
  if (const auto& lib = loaded(); !lib.error.empty()) return fail(lib.error);
  UrlHandle handle(api().url());
  if (!handle) return fail("out of memory");
  if (const auto code = api().url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
      code != CURLUE_OK) {
    return fail(fmt::format("invalid URL: {}", api().url_strerror(code)));
  }
  return handle;
}

// One part of a parsed URL, lower-cased; nullopt when curl cannot give it.
std::optional<std::string> lowerPart(CURLU* url, CURLUPart part, unsigned int flags) {
  char* raw = nullptr;
  if (api().url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::string text = ascii::lowered(raw);
  api().free(raw);
  return text;
}

}  // namespace

Status checkURL(const std::string& url) {
  auto parsed = parseURL(url);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

Result<std::string> originOf(std::string_view url) {
  try {
    // The same parser that send uses, so the origin checked is the one connected to.
    auto parsed = parseURL(std::string(url));
    if (!parsed) return std::unexpected(parsed.error());
    const auto scheme = lowerPart(parsed->get(), CURLUPART_SCHEME, 0);
    const auto host = lowerPart(parsed->get(), CURLUPART_HOST, 0);
    const auto port = lowerPart(parsed->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return fail("invalid URL: no host");
    return fmt::format("{}://{}:{}", *scheme, *host, *port);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::string hostOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    // Only a port may follow the literal: "[::1].evil.example" names no host at all.
    if (close == std::string_view::npos || (close + 1 < rest.size() && rest[close + 1] != ':')) {
      return {};
    }
    return ascii::lowered(rest.substr(0, close + 1));
  }
  return ascii::lowered(rest.substr(0, rest.find(':')));
}

}  // namespace platform
