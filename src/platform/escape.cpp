/*
 * Rewrites text so that control characters become visible escapes. appendEscapedControls() judges
 * single bytes and copies the stretches between them whole, while goQuote() decodes UTF-8 and
 * judges whole characters.
 */
#include "platform/escape.hpp"

#include <cstddef>

#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace platform {

void appendHexEscape(std::string& out, unsigned char b) {
  out.append("\\x");
  ascii::appendHex(out, b, 2);
}

void appendEscapedControls(std::string& out, std::string_view s, QuoteMarks quotes) {
  // First byte not yet copied. For a, line feed, b: at i = 1 the "a" is copied and \x0a added,
  // start becomes 2, and the append after the loop adds "b".
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool quoteMark = quotes == QuoteMarks::kEscaped && (c == '"' || c == '\\');
    if (!quoteMark && !ascii::isControl(c)) continue;
    out.append(s, start, i - start);
    if (quoteMark) {
      out.push_back('\\');
      out.push_back(c);
    } else {
      appendHexEscape(out, static_cast<unsigned char>(c));
    }
    start = i + 1;
  }
  out.append(s, start, s.size() - start);
}

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Rune r = utf8::decode(s, i);
    if (!r.valid) {
      appendHexEscape(out, static_cast<unsigned char>(s[i]));
      // Skips one byte only, so decoding resumes at the next byte and a valid character there is
      // kept.
      i += 1;
      continue;
    }
    const char32_t c = r.code;
    // Tested before isPrint(), since both characters are printable and would otherwise be copied
    // without a backslash.
    if (c == U'"' || c == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrint(c)) {
      out.append(s.substr(i, r.size));
    } else {
      switch (c) {
        case U'\a':
          out += "\\a";
          break;
        case U'\b':
          out += "\\b";
          break;
        case U'\f':
          out += "\\f";
          break;
        case U'\n':
          out += "\\n";
          break;
        case U'\r':
          out += "\\r";
          break;
        case U'\t':
          out += "\\t";
          break;
        case U'\v':
          out += "\\v";
          break;
        default:
          if (c < 0x80) {
            appendHexEscape(out, static_cast<unsigned char>(c));
          } else if (c < 0x10000) {
            out += "\\u";
            ascii::appendHex(out, c, 4);
          } else {
            out += "\\U";
            ascii::appendHex(out, c, 8);
          }
      }
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

}  // namespace platform
