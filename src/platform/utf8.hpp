#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <utf8proc.h>

namespace platform::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// One decoded character. An invalid or truncated sequence, a surrogate, an overlong form or a
// value above U+10FFFF decodes as {kReplacement, 1, false}: one bad byte at a time.
struct Rune {
  char32_t code;
  std::size_t size;
  bool valid;
};

// Decodes the character that starts at s[i]; i must be < s.size(). utf8proc's decoder, which
// refuses what Go's utf8.DecodeRune refuses.
[[nodiscard]] inline Rune decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  utf8proc_int32_t code = -1;
  const utf8proc_ssize_t size =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                       static_cast<utf8proc_ssize_t>(s.size() - i), &code);
  if (size <= 0) return {kReplacement, 1, false};
  return {static_cast<char32_t>(code), static_cast<std::size_t>(size), true};
}

// Appends the UTF-8 form of a valid code point.
inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  utf8proc_uint8_t bytes[4];
  const utf8proc_ssize_t size = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

// True when every byte of s belongs to a valid UTF-8 sequence.
[[nodiscard]] inline bool valid(std::string_view s) {
  std::size_t i = 0;
  // Eight ASCII bytes at a time first: most texts are plain ASCII.
  for (std::uint64_t word = 0; i + 8 <= s.size(); i += 8) {
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = decode(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

// s with every byte that is not part of valid UTF-8 replaced by U+FFFD.
[[nodiscard]] inline std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decode(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      append(out, kReplacement);
    }
    i += r.size;
  }
  return out;
}

}  // namespace platform::utf8
