/*
 * Cuts the header at each comma and returns the address in the first qualifying piece; walkPages
 * stops when the result is empty.
 */
#include "upstream/link.hpp"

#include "platform/unicode.hpp"

namespace upstream {

std::string parseNext(std::string_view link) {
  std::size_t start = 0;
  while (start <= link.size()) {
    const auto comma = link.find(',', start);
    const auto end = comma == std::string_view::npos ? link.size() : comma;
    const std::string_view piece = link.substr(start, end - start);
    const auto open = piece.find('<');
    const auto close = piece.find('>');
    if (piece.find(R"(rel="next")") != std::string_view::npos && open != std::string_view::npos &&
        close != std::string_view::npos && open < close) {
      return std::string(platform::trimSpace(piece.substr(open + 1, close - open - 1)));
    }
    // After the last piece, end is link.size(), so start becomes one past it and the loop ends.
    start = end + 1;
  }
  return {};
}

}  // namespace upstream
