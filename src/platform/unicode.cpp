#include "platform/unicode.hpp"

// Placeholder until the Unicode helpers land.
namespace platform {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace platform
