// Feeds arbitrary bytes to the text cleaning and checks what every output must satisfy.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "tools/text.hpp"

namespace {

// Calls abort rather than assert, so the checks still run in a build that defines NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

bool hasEdgeOrDoubleBlank(std::string_view s) {
  return s.find("  ") != std::string_view::npos ||
         (!s.empty() && (s.front() == ' ' || s.back() == ' '));
}

// Walks by decoded rune, not by byte, so multi-byte white space is seen too; a sequence that does
// not decode is stepped over by r.size.
bool hasOtherWhiteSpace(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const platform::utf8::Rune r = platform::utf8::decode(s, i);
    if (r.valid && r.code != U' ' && platform::isSpace(r.code)) return true;
    i += r.size;
  }
  return false;
}

// The redaction written independently with RE2's own global replacement; it agrees with
// redactSecrets on valid UTF-8.
std::string redactReference(std::string s) {
  static const re2::RE2 keyed(R"((?i)(\b(password|passwd|pass|pwd)\b\s*[:=])\s*[^\s]+)");
  static const re2::RE2 tokens(
      R"((?i)(\b(api[\s_-]?key|access[\s_-]?token|refresh[\s_-]?token|auth[\s_-]?token|secret)\b\s*[:=])\s*[^\s]+)");
  static const re2::RE2 authorization(R"((?i)(\bauthorization\b\s*[:=])\s*bearer\s+[^\s]+)");
  static const re2::RE2 bearer(R"((?i)(\bbearer)\s+[A-Za-z0-9._~+/=-]+)");
  // Each pattern works on the result of the one before. "Authorization: Bearer abc" becomes
  // "Authorization: [REDACTED]" at the third, which leaves the fourth nothing to match.
  for (const re2::RE2* re : {&keyed, &tokens, &authorization, &bearer}) {
    re2::RE2::GlobalReplace(&s, *re, R"(\1 [REDACTED])");
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string stripped = tools::stripHTML(in);
  check(platform::utf8::valid(stripped));
  check(!hasEdgeOrDoubleBlank(stripped));
  check(!hasOtherWhiteSpace(stripped));

  const std::string redacted = tools::redactSecrets(in);
  if (platform::utf8::valid(in)) check(redacted == redactReference(std::string(in)));
  // stripped has passed the UTF-8 check above, so this comparison runs for every input, even where
  // the previous one is skipped.
  check(tools::redactSecrets(stripped) == redactReference(stripped));

  const std::string date = tools::shortDate(in);
  // Either the input comes back unchanged or its first ten bytes do: 2024-05-01 passes for
  // 2024-05-01T09:30:00Z.
  check(date == in || (date.size() == 10 && in.starts_with(date)));
  return 0;
}
