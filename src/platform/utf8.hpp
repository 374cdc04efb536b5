#pragma once

#include <bit>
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

// True when every byte of s is ASCII: a word at a time, the last word overlapping the one before.
[[nodiscard]] inline bool ascii(std::string_view s) {
  const auto word = [&](std::size_t at) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + at, 8);
    return w;
  };
  const std::size_t n = s.size();
  if (n >= 8) {
    std::uint64_t any = word(n - 8);
    for (std::size_t i = 0; i + 8 < n; i += 8) any |= word(i);
    return (any & 0x8080808080808080ULL) == 0;
  }
  if (n >= 4) {
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
    std::memcpy(&head, s.data(), 4);
    std::memcpy(&tail, s.data() + n - 4, 4);
    return ((head | tail) & 0x80808080U) == 0;
  }
  unsigned any = 0;
  for (const char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// True when every byte of s belongs to a valid UTF-8 sequence.
[[nodiscard]] inline bool valid(std::string_view s) {
  // Most texts are plain ASCII: one pass of word ORs settles them, no character decoded.
  if (ascii(s)) return true;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time: most text is plain ASCII, and the rest mostly ASCII between
    // its other characters.
    std::uint64_t high = 0;
    for (std::uint64_t word = 0; i + 8 <= s.size(); i += 8) {
      std::memcpy(&word, s.data() + i, 8);
      high = word & kHigh;
      if (high != 0) break;
    }
    if (high != 0 && std::endian::native == std::endian::little) {
      i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
    } else {
      while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
      if (i == s.size()) break;
    }
    // The two- and three-byte forms of Unicode's table of well-formed sequences (nearly all
    // text beyond ASCII) are checked here; anything else is left to decode().
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = at(i);
    if (lead >= 0xC2 && lead <= 0xDF && i + 1 < s.size() && (at(i + 1) & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    if (lead >= 0xE0 && lead <= 0xEF && i + 2 < s.size()) {
      const unsigned char least = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
      const unsigned char most = lead == 0xED ? 0x9F : 0xBF;   // no surrogates
      if (at(i + 1) >= least && at(i + 1) <= most && (at(i + 2) & 0xC0) == 0x80) {
        i += 3;
        continue;
      }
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
