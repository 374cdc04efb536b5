#include "platform/url.hpp"

#include <algorithm>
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

// Blanks and control bytes are refused by every curl, but curl 8 names no part for them; the
// part is named here, with curl's own words, so a bad URL reads the same on every release.
std::optional<CURLUcode> junkIn(std::string_view url) {
  const auto isJunk = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  };
  std::size_t at = 0;
  while (at < url.size() && !isJunk(url[at])) ++at;
  if (at == url.size()) return std::nullopt;
  const std::size_t start = url.find("://");
  if (start == std::string_view::npos || at < start) return CURLUE_BAD_SCHEME;
  const std::size_t authorityStart = start + 3;
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
  if (at < authorityEnd) {
    const auto authority = url.substr(authorityStart, authorityEnd - authorityStart);
    const std::size_t offset = at - authorityStart;
    const std::size_t userEnd = authority.rfind('@');
    if (userEnd != std::string_view::npos && offset < userEnd) {
      const std::size_t colon = authority.substr(0, userEnd).find(':');
      return colon != std::string_view::npos && offset > colon ? CURLUE_BAD_PASSWORD
                                                               : CURLUE_BAD_USER;
    }
    const std::size_t hostStart = userEnd == std::string_view::npos ? 0 : userEnd + 1;
    const std::size_t literalEnd = authority.find(']', hostStart);
    const std::size_t portColon =
        authority.find(':', literalEnd == std::string_view::npos ? hostStart : literalEnd);
    if (portColon != std::string_view::npos && offset > portColon) return CURLUE_BAD_PORT_NUMBER;
    return CURLUE_BAD_HOSTNAME;
  }
  const std::size_t queryStart = std::min(url.find('?', authorityEnd), url.size());
  const std::size_t fragmentStart = std::min(url.find('#', authorityEnd), url.size());
  if (at > fragmentStart) return CURLUE_BAD_FRAGMENT;
  if (at > queryStart) return CURLUE_BAD_QUERY;
  return CURLUE_BAD_PATH;
}

// curl's parse of an absolute http(s) URL, the one send connects by.
Result<UrlHandle> parseURL(const std::string& url) {
  if (const auto scheme = schemeOf(url); scheme != "http" && scheme != "https") {
    return fail(fmt::format("unsupported protocol scheme {}", platform::goQuote(scheme)));
  }
  if (url.find('\0') != std::string::npos) return fail("invalid URL: it contains a NUL byte");
  if (const auto& lib = loaded(); !lib.error.empty()) return fail(lib.error);
  if (const auto junk = junkIn(url)) {
    return fail(fmt::format("invalid URL: {}", api().url_strerror(*junk)));
  }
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
