#include "platform/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "platform/ascii.hpp"
#include "platform/escape.hpp"
#include "platform/utf8.hpp"

namespace platform::json {

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;  // start of the run of bytes copied verbatim
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const utf8::Rune r = utf8::decode(s, i);
      if (r.valid && r.code != 0x2028 && r.code != 0x2029) {
        i += r.size;
        continue;
      }
      out.append(s, start, i - start);
      out.append(r.valid ? (r.code == 0x2028 ? "\\u2028" : "\\u2029") : "\\ufffd");
      i += r.size;
      start = i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    out.append(s, start, i - start);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        // Unlike the \x escapes of logs and error texts: JSON knows only \u.
        out.append("\\u00");
        out.push_back(ascii::kLowerHexDigits[c >> 4]);
        out.push_back(ascii::kLowerHexDigits[c & 0xF]);
        break;
    }
    ++i;
    start = i;
  }
  out.append(s, start, s.size() - start);
  out.push_back('"');
}

void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");  // JSON has no infinities; never produced from parsed input
    return;
  }
  // The shortest digits that read back as d come from the scientific form; outside the
  // exponent range they are placed in plain decimal notation, padded with zeros.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.append(sci.substr(0, e + 2));  // mantissa, "e" and the sign
    std::string_view digits = sci.substr(e + 2);
    if (digits.size() == 2 && digits[0] == '0') digits.remove_prefix(1);  // 1e-07 -> 1e-7
    out.append(digits);
    return;
  }
  std::string_view mantissa = sci.substr(0, e);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // digits d0 d1 d2 ... stand for d0.d1d2... x 10^exponent
  const int pointAt = exponent + 1;  // digits before the decimal point
  if (pointAt <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-pointAt), '0');
    out.append(digits);
  } else if (static_cast<std::size_t>(pointAt) >= digits.size()) {
    out.append(digits);
    out.append(static_cast<std::size_t>(pointAt) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(pointAt));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(pointAt));
  }
}

void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (first_.empty()) return;
  if (first_.back()) {
    first_.back() = false;
  } else {
    out_.push_back(',');
  }
}

void Writer::null() {
  separate();
  out_.append("null");
}

void Writer::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
}

void Writer::integer(std::int64_t i) {
  separate();
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, end);
}

void Writer::number(double d) {
  separate();
  appendDouble(out_, d);
}

void Writer::string(std::string_view s) {
  separate();
  appendString(out_, s);
}

void Writer::raw(std::string_view encoded) {
  separate();
  out_.append(encoded);
}

void Writer::beginObject() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::key(std::string_view k) {
  separate();
  appendString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
}

void Writer::endObject() {
  first_.pop_back();
  out_.push_back('}');
}

void Writer::beginArray() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::endArray() {
  first_.pop_back();
  out_.push_back(']');
}

void Writer::value(const Value& v) {
  // An open container: its members in writing order (objects), and the next one to write.
  struct Open {
    const Value* v;
    std::vector<const Member*> members;
    std::size_t next = 0;
  };
  std::vector<Open> open;
  const auto write = [&](const Value& item) {
    switch (item.kind()) {
      case Value::Kind::kNull:
        null();
        return;
      case Value::Kind::kBool:
        boolean(item.asBool());
        return;
      case Value::Kind::kNumber:
        if (const auto i = item.asInt64(); i && item.isBuiltInteger()) {
          integer(*i);
        } else {
          number(item.asDouble());
        }
        return;
      case Value::Kind::kString:
        string(item.asString());
        return;
      case Value::Kind::kArray:
        beginArray();
        open.push_back({&item, {}});
        return;
      case Value::Kind::kObject: {
        // A map: keys in byte order, and of a key given twice only the last value.
        std::vector<const Member*> members;
        members.reserve(item.asObject().size());
        for (const Member& m : item.asObject()) members.push_back(&m);
        // Members sit in document order in memory, so the address breaks ties between equal keys.
        std::sort(members.begin(), members.end(), [](const Member* a, const Member* b) {
          return a->key < b->key || (a->key == b->key && a < b);
        });
        std::vector<const Member*> kept;
        kept.reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (i + 1 < members.size() && members[i + 1]->key == members[i]->key) continue;
          kept.push_back(members[i]);
        }
        beginObject();
        open.push_back({&item, std::move(kept)});
        return;
      }
    }
  };
  write(v);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.v->isArray()) {
      if (top.next == top.v->asArray().size()) {
        endArray();
        open.pop_back();
      } else {
        write(top.v->asArray()[top.next++]);  // may grow `open`: top is not used after
      }
    } else if (top.next == top.members.size()) {
      endObject();
      open.pop_back();
    } else {
      const Member& m = *top.members[top.next++];
      key(m.key);
      write(m.value);
    }
  }
}

std::string encode(const Value& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

}  // namespace platform::json
