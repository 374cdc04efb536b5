#include "tools/text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <re2/re2.h>

#include "platform/ascii.hpp"
#include "platform/html_entities.hpp"
#include "platform/time.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace tools {
namespace {

namespace utf8 = platform::utf8;

// The key words that every match of the redaction expressions contains, as bits.
enum Keyword : std::uint8_t {
  kPass = 1U << 0U,
  kPwd = 1U << 1U,
  kApi = 1U << 2U,
  kAccess = 1U << 3U,
  kRefresh = 1U << 4U,
  kAuth = 1U << 5U,
  kSecret = 1U << 6U,
  kBearer = 1U << 7U,
};
constexpr unsigned kAllKeywords = 0xFFU;

using platform::ascii::lower;

bool startsWithIgnoringCase(std::string_view s, std::size_t pos, std::string_view word) {
  if (s.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(s[pos + i]) != word[i]) return false;
  }
  return true;
}

// The key words present in s, letter case ignored. Under Unicode simple case folding only U+017F
// (long s) and U+212A (Kelvin sign) outside ASCII match an ASCII letter; when either is present,
// every word counts as present. Replacing a match never creates a key word (the inserted text
// has none, and it ends in "]"), so the set found in the input holds for every later stage.
unsigned keywordsIn(std::string_view s) {
  if (s.find("\xC5\xBF") != std::string_view::npos ||
      s.find("\xE2\x84\xAA") != std::string_view::npos) {
    return kAllKeywords;
  }
  unsigned found = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    switch (lower(s[i])) {
      case 'p':
        if (startsWithIgnoringCase(s, i, "pass")) found |= kPass;
        if (startsWithIgnoringCase(s, i, "pwd")) found |= kPwd;
        break;
      case 'a':
        if (startsWithIgnoringCase(s, i, "api")) found |= kApi;
        if (startsWithIgnoringCase(s, i, "access")) found |= kAccess;
        if (startsWithIgnoringCase(s, i, "auth")) found |= kAuth;
        break;
      case 'r':
        if (startsWithIgnoringCase(s, i, "refresh")) found |= kRefresh;
        break;
      case 's':
        if (startsWithIgnoringCase(s, i, "secret")) found |= kSecret;
        break;
      case 'b':
        if (startsWithIgnoringCase(s, i, "bearer")) found |= kBearer;
        break;
      default:
        break;
    }
  }
  return found;
}

enum class Keep : std::uint8_t { kThroughSeparator, kFirstWord };

struct Redaction {
  const re2::RE2* Expression;
  Keep Kept;
  unsigned Keywords;  // the expression can match only when one of these is present
};

const std::array<Redaction, 4>& redactions() {
  static const re2::RE2 password(R"((?i)\b(password|passwd|pass|pwd)\b\s*[:=]\s*[^\s]+)");
  static const re2::RE2 token(
      R"((?i)\b(api[\s_-]?key|access[\s_-]?token|refresh[\s_-]?token|auth[\s_-]?token|secret)\b\s*[:=]\s*[^\s]+)");
  static const re2::RE2 authorization(R"((?i)\bauthorization\b\s*[:=]\s*bearer\s+[^\s]+)");
  static const re2::RE2 bearer(R"((?i)\bbearer\s+[A-Za-z0-9._~+/=-]+)");
  static const std::array<Redaction, 4> all{{
      {&password, Keep::kThroughSeparator, kPass | kPwd},
      {&token, Keep::kThroughSeparator, kApi | kAccess | kRefresh | kAuth | kSecret},
      {&authorization, Keep::kThroughSeparator, kAuth},
      {&bearer, Keep::kFirstWord, kBearer},
  }};
  return all;
}

// What RE2 searches: s itself, or for text with invalid UTF-8 a copy in which each such byte is
// \x01. RE2 matches no character class on an invalid byte, while the expressions treat it as one
// character that is neither white space nor a word or token character, as \x01 is; the length
// stays the same, so offsets carry over to s.
std::string_view searchable(std::string_view s, std::string& copy) {
  if (utf8::valid(s)) return s;
  copy.clear();
  copy.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Rune r = utf8::decode(s, i);
    if (r.valid) {
      copy.append(s.substr(i, r.size));
    } else {
      copy.push_back('\x01');
    }
    i += r.size;
  }
  return copy;
}

std::string redactWith(const Redaction& redaction, std::string text) {
  std::string copy;
  const std::string_view subject = searchable(text, copy);
  std::string out;
  std::size_t done = 0;
  // Newer RE2 takes Abseil's string view, which does not convert from std::string_view; it and
  // the older RE2's own view both construct from a pointer and a length.
  const re2::StringPiece searched(subject.data(), subject.size());
  re2::StringPiece match;
  while (done < subject.size() && redaction.Expression->Match(searched, done, subject.size(),
                                                              re2::RE2::UNANCHORED, &match, 1)) {
    const auto start = static_cast<std::size_t>(match.data() - subject.data());
    const std::string_view matched = std::string_view(text).substr(start, match.size());
    if (out.empty()) out.reserve(text.size() + 16);
    out.append(text, done, start - done);
    const std::size_t kept = redaction.Kept == Keep::kThroughSeparator
                                 ? matched.find_first_of(":=") + 1
                                 : matched.find_first_of(" \t\n\f\r");
    out.append(matched.substr(0, kept));
    out.append(" [REDACTED]");
    done = start + match.size();
  }
  if (done == 0) return text;
  out.append(text, done);
  return out;
}

}  // namespace

std::string shortDate(std::string_view s) {
  if (!platform::parseRFC3339(s)) return std::string(s);
  // The date as written is the date in the timestamp's own offset.
  return std::string(s.substr(0, 10));
}

std::string stripHTML(std::string_view s) {
  std::string decoded;
  std::string_view text = s;
  if (s.find('&') != std::string_view::npos) {
    decoded = platform::decodeEntities(s);
    text = decoded;
  }
  std::string out;
  out.reserve(text.size());
  bool inTag = false;
  bool blankPending = false;
  const auto write = [&](std::string_view piece) {
    if (blankPending) {
      out.push_back(' ');
      blankPending = false;
    }
    out.append(piece);
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      if (byte == '<') {
        inTag = true;
      } else if (byte == '>') {
        inTag = false;
      } else if (!inTag) {
        if (platform::ascii::isSpace(static_cast<char>(byte))) {
          blankPending = !out.empty();
        } else {
          write(text.substr(i - 1, 1));
        }
      }
      continue;
    }
    const utf8::Rune r = utf8::decode(text, i);
    if (!inTag) {
      if (!r.valid) {
        write("\xEF\xBF\xBD");
      } else if (platform::isSpace(r.code)) {
        blankPending = !out.empty();
      } else {
        write(text.substr(i, r.size));
      }
    }
    i += r.size;
  }
  return out;
}

std::string redactSecrets(std::string_view s) {
  const unsigned present = keywordsIn(s);
  std::string text(s);
  for (const Redaction& redaction : redactions()) {
    if ((redaction.Keywords & present) != 0) text = redactWith(redaction, std::move(text));
  }
  return text;
}

}  // namespace tools
