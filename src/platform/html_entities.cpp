#include "platform/html_entities.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"

namespace platform {
namespace {

// The HTML5 standard's replacements for numeric references 0x80..0x9F (Windows-1252); the five
// code points that table leaves out map to themselves.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

using ascii::hexValue;
using ascii::isAlphanumeric;
using ascii::isDigit;

// Decodes the numeric reference whose "&#" starts at s[amp]. Appends its character and gives the
// position after it, or gives amp when there is no digit (the "&" is then literal text).
std::size_t decodeNumeric(std::string_view s, std::size_t amp, std::string& out) {
  std::size_t pos = amp + 2;
  const bool hex = pos < s.size() && (s[pos] == 'x' || s[pos] == 'X');
  if (hex) ++pos;
  const int base = hex ? 16 : 10;
  // Anything above U+10FFFF is replaced anyway; stopping the sum there keeps it from overflowing.
  constexpr std::uint32_t kCap = 0x110000;
  std::uint32_t value = 0;
  const std::size_t first = pos;
  for (; pos < s.size(); ++pos) {
    const int digit = hex ? hexValue(s[pos]) : (isDigit(s[pos]) ? s[pos] - '0' : -1);
    if (digit < 0) break;
    value = std::min<std::uint32_t>(value * static_cast<std::uint32_t>(base) + digit, kCap);
  }
  if (pos == first) return amp;
  if (pos < s.size() && s[pos] == ';') ++pos;

  char32_t c = value;
  if (value == 0 || value >= kCap || (value >= 0xD800 && value <= 0xDFFF)) {
    c = utf8::kReplacement;
  } else if (value >= 0x80 && value <= 0x9F) {
    c = kWindows1252[value - 0x80];
  }
  utf8::append(out, c);
  return pos;
}

// Decodes the named reference whose "&" is at s[amp], as decodeNumeric does.
std::size_t decodeNamed(std::string_view s, std::size_t amp, std::string& out) {
  const std::size_t start = amp + 1;
  std::size_t end = start;
  while (end < s.size() && isAlphanumeric(s[end])) ++end;
  if (end == start) return amp;
  const std::size_t run = end - start;
  if (end < s.size() && s[end] == ';') {
    if (const std::string_view* text = findEntity(s.substr(start, run + 1))) {
      out.append(*text);
      return end + 1;
    }
  } else if (const std::string_view* text = findEntity(s.substr(start, run))) {
    out.append(*text);
    return end;
  }
  // Legacy names (those without ";") also count as a prefix of a longer run.
  for (std::size_t length = std::min(run, kLongestLegacyEntityName); length >= 2; --length) {
    if (const std::string_view* text = findEntity(s.substr(start, length))) {
      out.append(*text);
      return start + length;
    }
  }
  return amp;
}

}  // namespace

const std::string_view* findEntity(std::string_view name) {
  if (name.size() > kLongestEntityName) return nullptr;
  const auto* it = std::lower_bound(
      kNamedEntities.begin(), kNamedEntities.end(), name,
      [](const NamedEntity& entity, std::string_view key) { return entity.Name < key; });
  if (it == kNamedEntities.end() || it->Name != name) return nullptr;
  return &it->Text;
}

std::string decodeEntities(std::string_view s) {
  std::size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t done = 0;
  while (amp != std::string_view::npos) {
    out.append(s.substr(done, amp - done));
    const bool numeric = amp + 1 < s.size() && s[amp + 1] == '#';
    const std::size_t next = numeric ? decodeNumeric(s, amp, out) : decodeNamed(s, amp, out);
    if (next == amp) {
      out.push_back('&');
      done = amp + 1;
    } else {
      done = next;
    }
    amp = s.find('&', done);
  }
  out.append(s.substr(done));
  return out;
}

std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace platform
