#include "platform/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

namespace platform::json::reader {

boost::json::parse_options options() {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;  // bad bytes become U+FFFD, as other JSON readers do
  return opt;
}

namespace {

Error errorAt(const boost::json::error_code& ec, std::string_view text, std::size_t at) {
  if (ec == boost::json::error::incomplete) return Error{"unexpected end of JSON input"};
  if (ec == boost::json::error::too_deep) return Error{"exceeded max depth"};
  // The tokenizer reports where it stopped; name the character found there when it is one.
  const std::size_t pos = std::min(at, text.size());
  if (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    const std::string shown = (c >= 0x20 && c < 0x7F) ? fmt::format("'{}'", static_cast<char>(c))
                                                      : fmt::format("0x{:02x}", c);
    if (ec == boost::json::error::extra_data) {
      return Error{fmt::format("invalid character {} after top-level value", shown)};
    }
    return Error{fmt::format("invalid character {} at offset {}: {}", shown, pos, ec.message())};
  }
  return Error{fmt::format("invalid JSON at offset {}: {}", pos, ec.message())};
}

// The offset of the byte at which the tokenizer fails. It reports consumed bytes only on
// success, so on the error path the text is fed again: in blocks up to the failing block, then
// byte by byte through it. The tokenizer is incremental, so this stays linear.
std::size_t errorOffset(std::string_view text) {
  constexpr std::size_t kBlock = 4096;
  std::size_t failingBlock = 0;
  {
    boost::json::basic_parser<Checker> p(options());
    boost::json::error_code ec;
    for (; failingBlock < text.size(); failingBlock += kBlock) {
      p.write_some(true, text.data() + failingBlock, std::min(kBlock, text.size() - failingBlock),
                   ec);
      if (ec) break;
    }
    if (!ec) return text.size();
  }
  boost::json::basic_parser<Checker> p(options());
  boost::json::error_code ec;
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the size goes with the pointer
  if (failingBlock > 0) p.write_some(true, text.data(), failingBlock, ec);
  for (std::size_t i = failingBlock; i < text.size(); ++i) {
    p.write_some(true, text.data() + i, 1, ec);
    if (ec) return i;
  }
  return text.size();
}

// The four hex digits at text[at..], or -1.
int hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int code = 0;
  const auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + at + 4, code, 16);
  if (ec != std::errc{} || ptr != text.data() + at + 4) return -1;
  return code;
}

// Calls f with the offset of the hex digits of each \u escape of an unpaired surrogate, until f
// returns false. A backslash outside a string is a syntax error whatever follows it, so the
// scan need not know where strings are.
template <class F>
void forEachLoneSurrogate(std::string_view text, F&& f) {
  std::size_t i = text.find('\\');
  while (i != std::string_view::npos && i + 1 < text.size()) {
    if (text[i + 1] != 'u') {
      i = text.find('\\', i + 2);
      continue;
    }
    const int code = hex4(text, i + 2);
    if (code < 0xD800 || code > 0xDFFF) {
      i = text.find('\\', i + 2);
      continue;
    }
    if (code <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      const int low = hex4(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i = text.find('\\', i + 12);
        continue;
      }
    }
    if (!f(i + 2)) return;
    i = text.find('\\', i + 6);
  }
}

}  // namespace

Error syntaxError(const boost::json::error_code& ec, std::string_view text) {
  return errorAt(ec, text, errorOffset(text));
}

Status nothingAfter(std::string_view text, std::size_t used) {
  const std::size_t next = text.find_first_not_of(" \t\r\n", used);
  if (next == std::string_view::npos) return {};
  return std::unexpected(errorAt(boost::json::error::extra_data, text, next));
}

Status check(std::string_view text, bool whole) {
  boost::json::basic_parser<Checker> p(options());
  return tokenize(p, text, whole);
}

bool hasLoneSurrogate(std::string_view text) {
  bool any = false;
  forEachLoneSurrogate(text, [&](std::size_t) { return !(any = true); });
  return any;
}

bool repairLoneSurrogates(std::string& text) {
  bool any = false;
  forEachLoneSurrogate(text, [&](std::size_t at) {
    text.replace(at, 4, "fffd");
    any = true;
    return true;
  });
  return any;
}

}  // namespace platform::json::reader
