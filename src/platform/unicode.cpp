/*
 * Classifies code points and walks UTF-8 text one decoded character at a time. Both string
 * functions advance by the decoded size, which is 1 for an invalid byte, so they get past
 * malformed input.
 */
#include "platform/unicode.hpp"

#include <cstddef>
#include <string>
#include <string_view>

#include <utf8proc.h>

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"

namespace platform {

bool isPrint(char32_t c) {
  if (c == U' ') return true;
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  // Relies on the order of utf8proc's categories: letters, marks, numbers, punctuation and symbols
  // are contiguous, with unassigned before them and separators and controls after.
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

bool isSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  // A begin equal to s.size() means that no character to keep has been seen yet.
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Rune r = utf8::decode(s, i);
    if (!(r.valid && isSpace(r.code))) {
      if (begin == s.size()) begin = i;
      end = i + r.size;
    }
    i += r.size;
  }
  if (begin == s.size()) return s.substr(s.size());
  return s.substr(begin, end - begin);
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Rune r = utf8::decode(s, i);
    i += r.size;
    // An invalid byte arrives as U+FFFD, so it takes the path below.
    if (r.code < 0x80) {
      out.push_back(ascii::lower(static_cast<char>(r.code)));
      continue;
    }
    const auto lower = utf8proc_tolower(static_cast<utf8proc_int32_t>(r.code));
    utf8::append(out, static_cast<char32_t>(lower));
  }
  return out;
}

}  // namespace platform
