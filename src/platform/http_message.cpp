/*
 * Empties a Request for reuse, looks up its headers and hands over its body, and replaces headers
 * on a Response; header names and values lie back to back in one string that the HeaderField
 * offsets cut into views, so a view a lookup returns must not be used after reset.
 */
#include "platform/http_message.hpp"

#include <algorithm>

#include "platform/ascii.hpp"

namespace platform {

using ascii::equalsIgnoringCase;

void Request::reset() {
  method_.clear();
  path_.clear();
  rawQuery_.clear();
  fields_.clear();
  headers_.clear();
  // A large body's buffer is not kept for the connection's later requests.
  if (body_.capacity() > std::size_t{64} * 1024) {
    // Swapping with a temporary frees the buffer, whereas clear() would keep its capacity.
    std::string().swap(body_);
  } else {
    body_.clear();
  }
  bodyUnread_ = false;
  bodyError_.reset();
  stop_ = {};
}

std::string_view Request::header(std::string_view name) const {
  for (const HeaderField& h : headers_) {
    if (equalsIgnoringCase(std::string_view(fields_).substr(h.name, h.nameLength), name)) {
      return std::string_view(fields_).substr(h.value, h.valueLength);
    }
  }
  return {};
}

std::vector<std::string_view> Request::headerValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const HeaderField& h : headers_) {
    if (equalsIgnoringCase(std::string_view(fields_).substr(h.name, h.nameLength), name)) {
      out.push_back(std::string_view(fields_).substr(h.value, h.valueLength));
    }
  }
  return out;
}

Result<std::string> Request::readBody(std::size_t limit) {
  if (bodyUnread_) return std::unexpected(Error{"http: request body not read"});
  if (bodyError_) return std::unexpected(*bodyError_);
  // The whole body is moved out before it is cut, so bytes past the limit are lost: with 10 bytes
  // and limit 4, the first call gives 4, the next none.
  std::string out = std::move(body_);
  body_.clear();
  if (out.size() > limit) out.resize(limit);
  return out;
}

void Response::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace platform
