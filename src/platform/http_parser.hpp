#pragma once

// Beast's request parser, adapted to fill a reused Request, with the checks of the header that
// decide whether a request is served at all. Internal to the server.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/basic_parser.hpp>

#include "platform/http_message.hpp"

namespace platform {

namespace http = boost::beast::http;

// 1 MiB of headers, as other servers allow by default, plus room for the request line.
inline constexpr std::uint32_t kHeaderLimit = (1U << 20) + 4096;
// The longest chunk-size line with its extensions; the parser needs a whole line at once, so
// without a cap a client could make it buffer without end.
inline constexpr std::size_t kChunkLineLimit = 4096;

// Splits a request target into decoded path and raw query; nullopt when it is malformed.
[[nodiscard]] std::optional<std::pair<std::string, std::string_view>> splitTarget(
    std::string_view target);

// Why a request's header is refused before its body is read: the reply goes out and the
// connection closes, so nothing after the header is ever read as a request.
enum class Refusal { kNone, kMalformed, kUnknownCoding, kVersion };

// Beast's parser, storing the request line, fields and body straight into a reused Request.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(Request& r, std::size_t maxBody) : r_(r), maxBody_(maxBody) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
  }

  [[nodiscard]] bool truncated() const { return truncated_; }
  [[nodiscard]] int httpVersion() const { return version_; }
  [[nodiscard]] std::string_view target() const { return target_; }
  [[nodiscard]] Refusal refusal() const { return refusal_; }
  // From now on the body is read and dropped, only counted: a reply went out without it.
  void discardBody() { discard_ = true; }
  [[nodiscard]] std::uint64_t discarded() const { return discarded_; }

 private:
  void on_request_impl(http::verb /*method*/, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& /*ec*/) override {
    r_.method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int /*code*/, boost::beast::string_view /*reason*/, int /*version*/,
                        boost::beast::error_code& /*ec*/) override {}
  void on_field_impl(http::field /*name*/, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& /*ec*/) override {
    // Trailer fields are dropped: they must never pass for the header's (Host, Authorization).
    if (headerSeen_) return;
    auto& f = r_.fields_;
    const auto at = static_cast<std::uint32_t>(f.size());
    f.append(name.data(), name.size()).append(value.data(), value.size());
    r_.headers_.push_back({at, static_cast<std::uint32_t>(name.size()),
                           at + static_cast<std::uint32_t>(name.size()),
                           static_cast<std::uint32_t>(value.size())});
  }
  // Decides whether the request is served at all, before its body is read.
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::beast::error_code& /*ec*/) override {
    if (length && !discard_)
      r_.body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, maxBody_)));
  }
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    return append(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t /*size*/, boost::beast::string_view /*extensions*/,
                            boost::beast::error_code& /*ec*/) override {}
  std::size_t on_chunk_body_impl(std::uint64_t /*remain*/, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override {
    return append(body, ec);
  }
  void on_finish_impl(boost::beast::error_code& /*ec*/) override {}

  // Keeps at most maxBody bytes; past that, parsing stops and the rest is never read.
  std::size_t append(boost::beast::string_view body, boost::beast::error_code& ec) {
    if (discard_) {
      discarded_ += body.size();
      return body.size();
    }
    const std::size_t room = maxBody_ - r_.body_.size();
    // A chunked body's buffer grows, but never past the cap its budget lease was taken for.
    if (const std::size_t want = r_.body_.size() + std::min(body.size(), room);
        want > r_.body_.capacity()) {
      r_.body_.reserve(std::min(maxBody_, std::max(want, 2 * r_.body_.capacity())));
    }
    if (body.size() > room) {
      r_.body_.append(body.data(), room);
      truncated_ = true;
      ec = http::error::body_limit;
      return room;
    }
    r_.body_.append(body.data(), body.size());
    return body.size();
  }

  Request& r_;
  std::size_t maxBody_;
  std::string target_;
  int version_ = 11;
  bool truncated_ = false;
  bool headerSeen_ = false;
  bool discard_ = false;
  std::uint64_t discarded_ = 0;
  Refusal refusal_ = Refusal::kNone;
};

}  // namespace platform
