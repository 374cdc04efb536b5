/*
 * Decodes and builds the escaped text of URLs. Lookup splits the raw query before decoding each
 * key and value, so an escaped & or = stays data. Both encoders work byte by byte from one set of
 * plain characters, but treat spaces and delimiters differently.
 */
#include "platform/query.hpp"

#include <algorithm>

#include "platform/ascii.hpp"

namespace platform {
namespace {

using ascii::hexValue;

bool isUnreserved(char c) {
  return ascii::isAlphanumeric(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(ascii::kUpperHexDigits[c >> 4]);
  out.push_back(ascii::kUpperHexDigits[c & 0xF]);
}

void appendFormEscaped(std::string& out, std::string_view s) {
  for (const char ch : s) {
    // Unsigned, so that the shift for a byte such as 0xE9 gives a digit index of 14, not a
    // negative one.
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(ch)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendEscaped(out, c);
    }
  }
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both hex digits must be present: "%4" has size 2, so i + 2 reaches the end and decoding
      // fails.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const auto k = percentDecode(pair.substr(0, eq), true);
    // A malformed pair is skipped alone; a later pair with the same key can still match.
    if (!k) continue;
    const auto v = percentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!v) continue;
    if (*k == key) return *v;
  }
  // An absent key and an empty value look the same to the caller.
  return {};
}

std::string formEncode(std::vector<std::pair<std::string, std::string>> pairs) {
  // Stable, so values of a repeated key keep the order they were given in.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Even an empty pair writes "=", so out is empty only before the first pair.
    if (!out.empty()) out.push_back('&');
    appendFormEscaped(out, k);
    out.push_back('=');
    appendFormEscaped(out, v);
  }
  return out;
}

std::string pathEscape(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // A space becomes %20 here and "+" stays; "%" becomes %25, so escaped input is escaped again.
    if (isUnreserved(ch) || c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' ||
        c == ';' || c == '=' || c == '@') {
      out.push_back(ch);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace platform
