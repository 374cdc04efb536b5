#include "platform/escape.hpp"

namespace platform {

void appendHexEscape(std::string& out, unsigned char b) {
  out.append("\\x");
  out.push_back(kLowerHexDigits[b >> 4]);
  out.push_back(kLowerHexDigits[b & 0xF]);
}

void appendEscapedControls(std::string& out, std::string_view s, QuoteMarks quotes) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const bool quoteMark = quotes == QuoteMarks::kEscaped && (b == '"' || b == '\\');
    if (!quoteMark && !isControlByte(b)) continue;
    out.append(s, start, i - start);
    if (quoteMark) {
      out.push_back('\\');
      out.push_back(s[i]);
    } else {
      appendHexEscape(out, b);
    }
    start = i + 1;
  }
  out.append(s, start, s.size() - start);
}

}  // namespace platform
