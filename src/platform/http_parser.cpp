#include "platform/http_parser.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/ascii.hpp"
#include "platform/query.hpp"
#include "platform/unicode.hpp"

namespace platform {

using ascii::equalsIgnoringCase;

// Splits a request target into decoded path and raw query; nullopt when it is malformed.
std::optional<std::pair<std::string, std::string_view>> splitTarget(std::string_view target) {
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    // absolute-form: scheme "://" authority [path]
    const std::size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    rest.remove_prefix(scheme + 3);
    const std::size_t pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  }
  std::string_view rawPath = rest;
  std::string_view rawQuery;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    rawQuery = rest.substr(q + 1);
  }
  auto path = percentDecode(rawPath, false);
  if (!path) return std::nullopt;
  return std::pair{std::move(*path), rawQuery};
}

namespace {

// Whether a Host value is a host with an optional port, by the bytes URL authorities allow.
bool validHost(std::string_view host) {
  return std::ranges::all_of(host, [](char c) {
    return ascii::isAlphanumeric(c) ||
           std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
  });
}

// The request's framing by its Transfer-Encoding fields: only a single "chunked" is served; a
// coding this server does not know is refused as such, anything else as malformed.
Refusal checkTransferEncoding(const Request& r, bool hasContentLength) {
  const auto fields = r.headerValues("Transfer-Encoding");
  if (fields.empty()) return Refusal::kNone;
  std::vector<std::string_view> codings;
  for (std::string_view field : fields) {
    for (;;) {
      const std::size_t comma = field.find(',');
      const std::string_view coding = trimSpace(field.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      field.remove_prefix(comma + 1);
    }
  }
  const auto isChunked = [](std::string_view c) { return equalsIgnoringCase(c, "chunked"); };
  const auto chunked = std::ranges::count_if(codings, isChunked);
  if (chunked > 1 || hasContentLength || codings.empty()) return Refusal::kMalformed;
  if (chunked == 1 && !isChunked(codings.back())) return Refusal::kMalformed;
  if (codings.size() > 1 || chunked == 0) return Refusal::kUnknownCoding;
  return Refusal::kNone;
}

}  // namespace

void RequestParser::on_header_impl(boost::beast::error_code& ec) {
  headerSeen_ = true;
  const auto hosts = r_.headerValues("Host");
  const auto length = content_length();
  // HTTP/1.0 has no chunked framing: a server that reads it one way and a proxy the other would
  // find different requests in the same bytes.
  const bool codedOn10 = version_ < 11 && !r_.headerValues("Transfer-Encoding").empty();
  // Lengths past the signed 64-bit range are refused at once, as elsewhere, not waited for.
  const bool lengthTooLarge =
      length && *length > std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  const bool badHost = hosts.size() > 1 || (hosts.size() == 1 && !validHost(hosts.front())) ||
                       (hosts.empty() && version_ >= 11);
  if (version_ / 10 != 1) {
    refusal_ = Refusal::kVersion;
  } else if (codedOn10 || lengthTooLarge || badHost) {
    refusal_ = Refusal::kMalformed;
  } else {
    refusal_ = checkTransferEncoding(r_, !r_.headerValues("Content-Length").empty());
  }
  if (refusal_ != Refusal::kNone) ec = http::error::bad_transfer_encoding;
}

}  // namespace platform
