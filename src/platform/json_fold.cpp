#include "platform/json_fold.hpp"

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"

namespace platform::json {

namespace {

// Simple case folding of the characters that can occur in a field name: ASCII letters, and the
// two non-ASCII characters whose folding is an ASCII letter (KELVIN SIGN, LATIN SMALL LONG S).
char32_t foldRune(char32_t c) {
  if (c < 0x80) return static_cast<unsigned char>(ascii::lower(static_cast<char>(c)));
  if (c == 0x212A) return 'k';
  if (c == 0x017F) return 's';
  return c;
}

}  // namespace

bool equalFold(std::string_view key, std::string_view name) {
  // Keys are nearly always ASCII. Folding maps only ASCII letters and two longer non-ASCII
  // characters onto ASCII, so a key can fold-match only a name at most as long as itself, and
  // an ASCII key only one of the same length.
  if (key.size() < name.size()) return false;
  if (key.size() == name.size()) {
    bool ascii = true;
    for (std::size_t k = 0; k < key.size(); ++k) {
      const auto a = static_cast<unsigned char>(key[k]);
      const auto b = static_cast<unsigned char>(name[k]);
      if ((a | b) >= 0x80) {
        ascii = false;
        break;
      }
      if (foldRune(a) != foldRune(b)) return false;
    }
    if (ascii) return true;
  } else if (utf8::ascii(key)) {
    return false;
  }
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size() && j < name.size()) {
    const utf8::Rune a = utf8::decode(key, i);
    const utf8::Rune b = utf8::decode(name, j);
    if (a.valid != b.valid || foldRune(a.code) != foldRune(b.code)) return false;
    i += a.size;
    j += b.size;
  }
  return i == key.size() && j == name.size();
}

}  // namespace platform::json
