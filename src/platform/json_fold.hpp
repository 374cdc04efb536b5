#pragma once

// Go's matching of JSON keys to field names when no field has the exact key.

#include <string_view>

namespace platform::json {

// True when key equals name ignoring letter case (simple case folding, as for field names).
[[nodiscard]] bool equalFold(std::string_view key, std::string_view name);

// equalFold for two ASCII texts, which fold-match only when of the same length.
[[nodiscard]] constexpr bool equalFoldASCII(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char a = key[i];
    const char b = name[i];
    if (a == b) continue;
    // Only letters fold: the case bit alone also tells '[' from '{'.
    const char la = static_cast<char>(a | 0x20);
    if (la != static_cast<char>(b | 0x20) || la < 'a' || la > 'z') return false;
  }
  return true;
}

}  // namespace platform::json
