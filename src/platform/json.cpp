#include "platform/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/escape.hpp"
#include "platform/utf8.hpp"

namespace platform::json {

// ---- Value ---------------------------------------------------------------------------------

Value::Kind Value::kind() const {
  switch (v_.index()) {
    case 0:
      return Kind::kNull;
    case 1:
      return Kind::kBool;
    case 2:
    case 3:
    case 4:
      return Kind::kNumber;
    case 5:
      return Kind::kString;
    case 6:
      return Kind::kArray;
    default:
      return Kind::kObject;
  }
}

namespace {

// The nearest double to a number literal, saturating to infinity.
double numberValue(const std::string& lit) {
  double d = 0;
  const auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves d alone on overflow; tell huge from tiny by the exponent's sign.
    const bool tiny = lit.find("e-") != std::string::npos || lit.find("E-") != std::string::npos;
    const bool negative = !lit.empty() && lit[0] == '-';
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  return d;
}

}  // namespace

double Value::asDouble() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  return numberValue(std::get<Number>(v_).literal);
}

std::optional<std::int64_t> Value::asInt64() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  const auto* n = std::get_if<Number>(&v_);
  if (n == nullptr) return std::nullopt;
  std::int64_t out = 0;
  const std::string& lit = n->literal;
  const auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  if (ec != std::errc{} || ptr != lit.data() + lit.size()) return std::nullopt;
  return out;
}

std::string_view Value::numberLiteral() const {
  if (const auto* n = std::get_if<Number>(&v_)) return n->literal;
  return {};
}

const Value* Value::find(std::string_view key) const {
  const auto* members = std::get_if<Members>(&v_);
  if (members == nullptr) return nullptr;
  const Member* found = nullptr;
  for (const Member& m : *members) {
    if (m.key == key) found = &m;  // the last one wins
  }
  return found == nullptr ? nullptr : &found->value;
}

std::string_view Value::kindName() const {
  switch (kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

// ---- Reading -------------------------------------------------------------------------------

namespace {

// Nesting deeper than this is refused; deep enough for any real document, shallow enough that
// recursive copies and writes of a value stay far inside a thread's stack.
constexpr std::size_t kMaxDepth = 10000;

std::string takeText(std::string& buf) {
  std::string s = utf8::valid(buf) ? std::move(buf) : utf8::sanitize(buf);
  buf.clear();
  return s;
}

// Builds Values from the tokenizer's events. Containers collect their children on one stack;
// in streaming mode the elements of the top-level array go to a callback instead.
class Builder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit Builder(const std::function<Status(Value&&)>* onElement) : onElement_(onElement) {}

  bool on_document_begin(boost::json::error_code& /*ec*/) { return true; }
  bool on_document_end(boost::json::error_code& /*ec*/) { return true; }

  bool on_array_begin(boost::json::error_code& /*ec*/) {
    if (depth_ == 0) topIsArray_ = true;
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t n, boost::json::error_code& /*ec*/) {
    --depth_;
    if (streaming() && depth_ == 0) return push(Value(Array{}));
    Array items;
    items.reserve(n);
    const auto first = stack_.end() - static_cast<std::ptrdiff_t>(n);
    std::move(first, stack_.end(), std::back_inserter(items));
    stack_.erase(first, stack_.end());
    return push(Value(std::move(items)));
  }
  bool on_object_begin(boost::json::error_code& /*ec*/) {
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t n, boost::json::error_code& /*ec*/) {
    --depth_;
    Members members;
    members.reserve(n);
    const auto first = stack_.end() - static_cast<std::ptrdiff_t>(n);
    const auto firstKey = keys_.end() - static_cast<std::ptrdiff_t>(n);
    auto key = firstKey;
    for (auto it = first; it != stack_.end(); ++it, ++key) {
      members.push_back(Member{std::move(*key), std::move(*it)});
    }
    stack_.erase(first, stack_.end());
    keys_.erase(firstKey, keys_.end());
    return push(Value(std::move(members)));
  }
  bool on_string_part(boost::json::string_view s, std::size_t /*n*/,
                      boost::json::error_code& /*ec*/) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t /*n*/, boost::json::error_code& /*ec*/) {
    text_.append(s.data(), s.size());
    return push(Value(takeText(text_)));
  }
  bool on_key_part(boost::json::string_view s, std::size_t /*n*/, boost::json::error_code& /*ec*/) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t /*n*/, boost::json::error_code& /*ec*/) {
    text_.append(s.data(), s.size());
    keys_.push_back(takeText(text_));
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code& /*ec*/) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t /*i*/, boost::json::string_view s, boost::json::error_code& ec) {
    return finishNumber(s, ec);
  }
  bool on_uint64(std::uint64_t /*u*/, boost::json::string_view s, boost::json::error_code& ec) {
    return finishNumber(s, ec);
  }
  bool on_double(double /*d*/, boost::json::string_view s, boost::json::error_code& ec) {
    return finishNumber(s, ec);
  }
  bool on_bool(bool b, boost::json::error_code& /*ec*/) { return push(Value(b)); }
  bool on_null(boost::json::error_code& /*ec*/) { return push(Value()); }
  bool on_comment_part(boost::json::string_view /*s*/, boost::json::error_code& /*ec*/) {
    return true;
  }
  bool on_comment(boost::json::string_view /*s*/, boost::json::error_code& /*ec*/) { return true; }

  Value takeResult() {
    if (stack_.empty()) return {};
    Value v = std::move(stack_.back());
    stack_.clear();
    return v;
  }
  [[nodiscard]] bool topIsArray() const { return topIsArray_; }
  [[nodiscard]] const Status& elementStatus() const { return elementStatus_; }

 private:
  [[nodiscard]] bool streaming() const { return onElement_ != nullptr && topIsArray_; }

  bool finishNumber(boost::json::string_view s, boost::json::error_code& /*ec*/) {
    number_.append(s.data(), s.size());
    Value v(Number{std::move(number_)});
    number_.clear();
    return push(std::move(v));
  }

  bool push(Value&& v) {
    if (streaming() && depth_ == 1) {
      if (elementStatus_) elementStatus_ = (*onElement_)(std::move(v));
      return true;
    }
    stack_.push_back(std::move(v));
    return true;
  }

  const std::function<Status(Value&&)>* onElement_;
  std::vector<Value> stack_;       // finished values not yet placed in their container
  std::vector<std::string> keys_;  // keys of the open objects' members, parallel to stack_
  std::string text_;
  std::string number_;
  std::size_t depth_ = 0;
  bool topIsArray_ = false;
  Status elementStatus_;
};

// Checks a text without building anything. Notes what the top-level value is, for the error of
// a text that should have been an array.
class Checker {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(boost::json::error_code& /*ec*/) { return true; }
  bool on_document_end(boost::json::error_code& /*ec*/) { return true; }
  bool on_array_begin(boost::json::error_code& /*ec*/) { return top("array"); }
  bool on_array_end(std::size_t /*n*/, boost::json::error_code& /*ec*/) { return true; }
  bool on_object_begin(boost::json::error_code& /*ec*/) { return top("object"); }
  bool on_object_end(std::size_t /*n*/, boost::json::error_code& /*ec*/) { return true; }
  bool on_string_part(boost::json::string_view /*s*/, std::size_t /*n*/,
                      boost::json::error_code& /*ec*/) {
    return true;
  }
  bool on_string(boost::json::string_view /*s*/, std::size_t /*n*/,
                 boost::json::error_code& /*ec*/) {
    return top("string");
  }
  bool on_key_part(boost::json::string_view /*s*/, std::size_t /*n*/,
                   boost::json::error_code& /*ec*/) {
    return true;
  }
  bool on_key(boost::json::string_view /*s*/, std::size_t /*n*/, boost::json::error_code& /*ec*/) {
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code& /*ec*/) {
    if (found_.empty()) number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t /*i*/, boost::json::string_view s, boost::json::error_code& /*ec*/) {
    return topNumber(s);
  }
  bool on_uint64(std::uint64_t /*u*/, boost::json::string_view s, boost::json::error_code& /*ec*/) {
    return topNumber(s);
  }
  bool on_double(double /*d*/, boost::json::string_view s, boost::json::error_code& /*ec*/) {
    return topNumber(s);
  }
  bool on_bool(bool /*b*/, boost::json::error_code& /*ec*/) { return top("bool"); }
  bool on_null(boost::json::error_code& /*ec*/) { return top("null"); }
  bool on_comment_part(boost::json::string_view /*s*/, boost::json::error_code& /*ec*/) {
    return true;
  }
  bool on_comment(boost::json::string_view /*s*/, boost::json::error_code& /*ec*/) { return true; }

  // The top-level value as error texts name it: "array", "object", "number 12", ...
  [[nodiscard]] const std::string& found() const { return found_; }

 private:
  bool top(std::string_view kind) {
    if (found_.empty()) found_ = kind;
    return true;
  }
  bool topNumber(boost::json::string_view s) {
    if (!found_.empty()) return true;
    number_.append(s.data(), s.size());
    found_ = fmt::format("number {}", number_);
    return true;
  }

  std::string found_;
  std::string number_;
};

boost::json::parse_options options() {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;  // bad bytes become U+FFFD, as other JSON readers do
  return opt;
}

Error syntaxError(const boost::json::error_code& ec, std::string_view text, std::size_t at) {
  if (ec == boost::json::error::incomplete) return Error{"unexpected end of JSON input"};
  if (ec == boost::json::error::too_deep) return Error{"exceeded max depth"};
  // The tokenizer reports where it stopped; name the character found there when it is one.
  const std::size_t pos = std::min(at, text.size());
  if (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    const std::string shown = (c >= 0x20 && c < 0x7F) ? fmt::format("'{}'", static_cast<char>(c))
                                                      : fmt::format("0x{:02x}", c);
    if (ec == boost::json::error::extra_data) {
      return Error{fmt::format("invalid character {} after top-level value", shown)};
    }
    return Error{fmt::format("invalid character {} at offset {}: {}", shown, pos, ec.message())};
  }
  return Error{fmt::format("invalid JSON at offset {}: {}", pos, ec.message())};
}

// The offset of the byte at which the tokenizer fails. It reports consumed bytes only on
// success, so on the error path the text is fed again: in blocks up to the failing block, then
// byte by byte through it. The tokenizer is incremental, so this stays linear.
std::size_t errorOffset(std::string_view text) {
  constexpr std::size_t kBlock = 4096;
  std::size_t failingBlock = 0;
  {
    boost::json::basic_parser<Checker> p(options());
    boost::json::error_code ec;
    for (; failingBlock < text.size(); failingBlock += kBlock) {
      p.write_some(true, text.data() + failingBlock, std::min(kBlock, text.size() - failingBlock),
                   ec);
      if (ec) break;
    }
    if (!ec) return text.size();
  }
  boost::json::basic_parser<Checker> p(options());
  boost::json::error_code ec;
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the size goes with the pointer
  if (failingBlock > 0) p.write_some(true, text.data(), failingBlock, ec);
  for (std::size_t i = failingBlock; i < text.size(); ++i) {
    p.write_some(true, text.data() + i, 1, ec);
    if (ec) return i;
  }
  return text.size();
}

// The tokenizer stops after the first value; in whole-input mode anything but white space after
// it is an error.
Status checkNothingAfter(std::string_view text, std::size_t used) {
  const std::size_t next = text.find_first_not_of(" \t\r\n", used);
  if (next == std::string_view::npos) return {};
  return std::unexpected(syntaxError(boost::json::error::extra_data, text, next));
}

// Feeds the whole text to p: the first value, and in whole-input mode the only one. Gives the
// number of bytes used.
template <class Handler>
std::size_t feed(boost::json::basic_parser<Handler>& p, std::string_view text, bool whole,
                 boost::json::error_code& ec) {
  const std::size_t used = p.write_some(!whole, text.data(), text.size(), ec);
  if (!ec && !whole && !p.done()) p.write_some(false, nullptr, 0, ec);
  return used;
}

// Checks text before anything is built from it; gives the top-level value's kind as error texts
// name it.
Result<std::string> check(std::string_view text, bool whole) {
  boost::json::basic_parser<Checker> p(options());
  boost::json::error_code ec;
  const std::size_t used = feed(p, text, whole, ec);
  if (ec) return std::unexpected(syntaxError(ec, text, errorOffset(text)));
  if (whole) {
    if (auto st = checkNothingAfter(text, used); !st) return std::unexpected(st.error());
  }
  return p.handler().found();
}

// The four hex digits at text[at..], or -1.
int hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int code = 0;
  const auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + at + 4, code, 16);
  if (ec != std::errc{} || ptr != text.data() + at + 4) return -1;
  return code;
}

// Calls f with the offset of the hex digits of each \u escape of an unpaired surrogate, until f
// returns false. A backslash outside a string is a syntax error whatever follows it, so the
// scan need not know where strings are.
template <class F>
void forEachLoneSurrogate(std::string_view text, F&& f) {
  std::size_t i = text.find('\\');
  while (i != std::string_view::npos && i + 1 < text.size()) {
    if (text[i + 1] != 'u') {
      i = text.find('\\', i + 2);
      continue;
    }
    const int code = hex4(text, i + 2);
    if (code < 0xD800 || code > 0xDFFF) {
      i = text.find('\\', i + 2);
      continue;
    }
    if (code <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      const int low = hex4(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i = text.find('\\', i + 12);
        continue;
      }
    }
    if (!f(i + 2)) return;
    i = text.find('\\', i + 6);
  }
}

// text itself, or a copy of it in copy with its unpaired surrogate escapes replaced.
std::string_view withoutLoneSurrogates(std::string_view text, std::string& copy) {
  bool any = false;
  forEachLoneSurrogate(text, [&](std::size_t) { return !(any = true); });
  if (!any) return text;
  copy.assign(text);
  replaceLoneSurrogates(copy);
  return copy;
}

Result<Value> run(std::string_view text, bool whole) {
  std::string copy;
  const std::string_view input = withoutLoneSurrogates(text, copy);
  if (auto checked = check(input, whole); !checked) return std::unexpected(checked.error());
  boost::json::basic_parser<Builder> p(options(), nullptr);
  boost::json::error_code ec;
  feed(p, input, whole, ec);
  return p.handler().takeResult();
}

// Decodes straight into typed targets from the tokenizer's events, on a text already checked.
// Containers being filled sit on a stack; containers whose value is not wanted (unknown keys,
// or anything after the first error) are skipped by depth. In element mode the top-level array
// hands each element to a sink.
class Decoder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  using Ops = detail::Ops;
  using Want = Ops::Want;

  // Decodes the one value into target.
  Decoder(void* target, const Ops* ops) : root_{target, ops, {}} {}
  // Decodes each element of the top-level array into the sink; skipped from the start when
  // failed is set.
  Decoder(detail::ElementSink* sink, const Ops* elementOps, bool failed)
      : sink_(sink), elementOps_(elementOps), elementsFailed_(failed) {}

  bool on_document_begin(boost::json::error_code& /*ec*/) { return true; }
  bool on_document_end(boost::json::error_code& /*ec*/) { return true; }

  bool on_array_begin(boost::json::error_code& /*ec*/) {
    const bool top = depth_++ == 0;
    if (sink_ != nullptr && top) {
      frames_.push_back({Frame::kElements, {}});
      return true;
    }
    const Slot s = take();
    if (!wanted(s, Want::kList, "array")) {
      ++skipDepth_;
      return true;
    }
    s.ops->clear(s.target);
    frames_.push_back({Frame::kList, s});
    return true;
  }
  bool on_array_end(std::size_t /*n*/, boost::json::error_code& /*ec*/) { return end(); }
  bool on_object_begin(boost::json::error_code& /*ec*/) {
    ++depth_;
    const Slot s = take();
    if (!wanted(s, Want::kRecord, "object")) {
      ++skipDepth_;
      return true;
    }
    frames_.push_back({Frame::kRecord, s});
    return true;
  }
  bool on_object_end(std::size_t /*n*/, boost::json::error_code& /*ec*/) { return end(); }
  bool on_string_part(boost::json::string_view s, std::size_t /*n*/,
                      boost::json::error_code& /*ec*/) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t /*n*/, boost::json::error_code& /*ec*/) {
    const Slot slot = take();
    if (wanted(slot, Want::kString, "string")) slot.ops->setString(slot.target, finishText(s));
    text_.clear();
    return scalarDone();
  }
  bool on_key_part(boost::json::string_view s, std::size_t /*n*/, boost::json::error_code& /*ec*/) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t /*n*/, boost::json::error_code& /*ec*/) {
    pending_ = {};
    if (!skipping()) {
      const Slot& record = frames_.back().slot;
      std::string_view fieldKey;
      const Ops* ops = nullptr;
      if (void* member = record.ops->member(record.target, finishText(s), &ops, &fieldKey)) {
        pending_ = {member, ops, Place{record.ops->name, fieldKey}};
      }
    }
    text_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code& /*ec*/) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t /*i*/, boost::json::string_view s, boost::json::error_code& /*ec*/) {
    return number(s);
  }
  bool on_uint64(std::uint64_t /*u*/, boost::json::string_view s, boost::json::error_code& /*ec*/) {
    return number(s);
  }
  bool on_double(double /*d*/, boost::json::string_view s, boost::json::error_code& /*ec*/) {
    return number(s);
  }
  bool on_bool(bool b, boost::json::error_code& /*ec*/) {
    const Slot s = take();
    if (wanted(s, Want::kBool, "bool")) s.ops->setBool(s.target, b);
    return scalarDone();
  }
  bool on_null(boost::json::error_code& /*ec*/) {
    // null leaves a value as it was, but empties a list.
    const Slot s = take();
    if (s.ops != nullptr && s.ops->want == Want::kList) s.ops->clear(s.target);
    return scalarDone();
  }
  bool on_comment_part(boost::json::string_view /*s*/, boost::json::error_code& /*ec*/) {
    return true;
  }
  bool on_comment(boost::json::string_view /*s*/, boost::json::error_code& /*ec*/) { return true; }

  std::optional<Error>& error() { return error_; }

 private:
  struct Slot {
    void* target = nullptr;
    const Ops* ops = nullptr;  // nullptr: the value is skipped
    Place where;
  };
  struct Frame {
    enum Kind : std::uint8_t { kRecord, kList, kElements } kind = kRecord;
    Slot slot;
  };

  [[nodiscard]] bool skipping() const { return error_.has_value() || skipDepth_ > 0; }

  // The whole text of a string or key whose last part is s, invalid UTF-8 replaced: s itself
  // when it came in one part (nearly always), so that no copy is made just to look at it.
  std::string_view finishText(boost::json::string_view s) {
    if (text_.empty() && utf8::valid(std::string_view(s.data(), s.size()))) {
      return {s.data(), s.size()};
    }
    text_.append(s.data(), s.size());
    if (!utf8::valid(text_)) text_ = utf8::sanitize(text_);
    return text_;
  }

  // Where the value now beginning goes.
  Slot take() {
    if (skipping()) return {};
    if (frames_.empty()) return std::exchange(root_, {});
    const Frame& f = frames_.back();
    switch (f.kind) {
      case Frame::kRecord:
        return std::exchange(pending_, {});
      case Frame::kList:
        return {f.slot.ops->append(f.slot.target), f.slot.ops->element(), f.slot.where};
      case Frame::kElements:
        if (elementsFailed_) return {};
        return {sink_->fresh(), elementOps_, {}};
    }
    return {};
  }

  // Whether the value found fits the slot; records the error when it does not.
  bool wanted(const Slot& s, Want want, std::string_view found) {
    if (s.ops == nullptr) return false;
    if (s.ops->want == want) return true;
    mismatch(found, s);
    return false;
  }

  void mismatch(std::string_view found, const Slot& s) {
    error_ = detail::typeErrorFound(found, s.where, s.ops->name).error();
  }

  bool number(boost::json::string_view s) {
    number_.append(s.data(), s.size());
    const Slot slot = take();
    if (slot.ops != nullptr) {
      if (slot.ops->want == Want::kInt64) {
        std::int64_t i = 0;
        const auto [ptr, ec] = std::from_chars(number_.data(), number_.data() + number_.size(), i);
        if (ec == std::errc{} && ptr == number_.data() + number_.size()) {
          slot.ops->setInt64(slot.target, i);
        } else {
          mismatch(fmt::format("number {}", number_), slot);
        }
      } else if (slot.ops->want == Want::kFloat64) {
        slot.ops->setFloat64(slot.target, numberValue(number_));
      } else {
        mismatch(fmt::format("number {}", number_), slot);
      }
    }
    number_.clear();
    return scalarDone();
  }

  bool end() {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else {
      frames_.pop_back();
    }
    --depth_;
    return scalarDone();
  }

  // A value is complete; in element mode, one at depth 1 is a whole element.
  bool scalarDone() {
    if (sink_ == nullptr || depth_ != 1) return true;
    if (error_) {
      if (!elementError_) elementError_ = std::move(error_);
      error_.reset();
      elementsFailed_ = true;
      skipDepth_ = 0;
      frames_.resize(1);
    } else if (!elementsFailed_) {
      sink_->done();
    }
    return true;
  }

 public:
  std::optional<Error>& elementError() { return elementError_; }

 private:
  Slot root_;
  Slot pending_;
  std::vector<Frame> frames_;
  std::size_t skipDepth_ = 0;
  std::size_t depth_ = 0;
  detail::ElementSink* sink_ = nullptr;
  const Ops* elementOps_ = nullptr;
  bool elementsFailed_ = false;
  std::optional<Error> error_;
  std::optional<Error> elementError_;
  std::string text_;
  std::string number_;
};

}  // namespace

Result<Value> parse(std::string_view text) { return run(text, true); }

Result<Value> parseFirst(std::string_view text) { return run(text, false); }

Status forEachElement(std::string_view text, const std::function<Status(Value&&)>& f) {
  std::string copy;
  const std::string_view input = withoutLoneSurrogates(text, copy);
  const auto found = check(input, true);
  if (!found) return std::unexpected(found.error());
  if (*found != "array") return detail::typeErrorFound(*found, Place{}, "list");
  boost::json::basic_parser<Builder> p(options(), &f);
  boost::json::error_code ec;
  feed(p, input, true, ec);
  return p.handler().elementStatus();
}

bool replaceLoneSurrogates(std::string& text) {
  bool any = false;
  forEachLoneSurrogate(text, [&](std::size_t at) {
    text.replace(at, 4, "fffd");
    any = true;
    return true;
  });
  return any;
}

namespace detail {

Status decodeDirect(std::string_view text, void* target, const Ops* ops, bool whole) {
  std::string copy;
  const std::string_view input = withoutLoneSurrogates(text, copy);
  if (auto checked = check(input, whole); !checked) return std::unexpected(checked.error());
  boost::json::basic_parser<Decoder> p(options(), target, ops);
  boost::json::error_code ec;
  feed(p, input, whole, ec);
  if (auto& error = p.handler().error()) return std::unexpected(std::move(*error));
  return {};
}

Status decodeElements(std::string_view text, const Ops* elementOps, ElementSink& sink,
                      std::optional<Error>& elementError) {
  std::string copy;
  const std::string_view input = withoutLoneSurrogates(text, copy);
  const auto found = check(input, true);
  if (!found) return std::unexpected(found.error());
  if (*found != "array") return typeErrorFound(*found, Place{}, "list");
  if (elementError) return {};
  boost::json::basic_parser<Decoder> p(options(), &sink, elementOps, false);
  boost::json::error_code ec;
  feed(p, input, true, ec);
  if (auto& error = p.handler().elementError()) elementError = std::move(error);
  return {};
}

}  // namespace detail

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
  } else if (std::none_of(key.begin(), key.end(),
                          [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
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

namespace detail {

Status typeErrorFound(std::string_view found, Place where, std::string_view type) {
  if (where.key.empty()) {
    return fail(fmt::format("json: cannot unmarshal {} into value of type {}", found, type));
  }
  return fail(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", found,
                          where.type, where.key, type));
}

Status typeError(const Value& v, Place where, std::string_view type) {
  if (v.isNumber() && !v.numberLiteral().empty()) {
    return typeErrorFound(fmt::format("number {}", v.numberLiteral()), where, type);
  }
  return typeErrorFound(v.kindName(), where, type);
}

}  // namespace detail

// ---- Writing -------------------------------------------------------------------------------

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
        out.push_back(kLowerHexDigits[c >> 4]);
        out.push_back(kLowerHexDigits[c & 0xF]);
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

// Copying and destroying walk the tree with a stack of their own: a document may nest 10,000
// deep, more than a thread's stack holds frames for.
Value::Value(const Value& other) {
  std::vector<std::pair<const Value*, Value*>> todo{{&other, this}};
  while (!todo.empty()) {
    const auto [from, to] = todo.back();
    todo.pop_back();
    if (from->isArray()) {
      to->v_ = Array(from->asArray().size());
      for (std::size_t i = 0; i < from->asArray().size(); ++i) {
        todo.emplace_back(&from->asArray()[i], &to->asArray()[i]);
      }
    } else if (from->isObject()) {
      Members& members = to->v_.emplace<Members>();
      members.reserve(from->asObject().size());
      for (const Member& m : from->asObject()) members.push_back(Member{m.key, Value()});
      for (std::size_t i = 0; i < members.size(); ++i) {
        todo.emplace_back(&from->asObject()[i].value, &members[i].value);
      }
    } else {
      to->v_ = from->v_;
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value::~Value() {  // NOLINT(bugprone-exception-escape): what may throw is caught
  // Nested containers are moved out and emptied one level at a time, so no destructor below
  // this one has more than a level to tear down.
  const auto detachChildren = [](Value& v, std::vector<Value>& out) {
    const auto take = [&](Value& child) {
      if ((child.isArray() && !child.asArray().empty()) ||
          (child.isObject() && !child.asObject().empty())) {
        out.push_back(std::move(child));
      }
    };
    if (v.isArray()) {
      for (Value& e : v.asArray()) take(e);
    } else if (v.isObject()) {
      for (Member& m : v.asObject()) take(m.value);
    }
  };
  if (!isArray() && !isObject()) return;
  std::vector<Value> pending;
  try {
    detachChildren(*this, pending);
    while (!pending.empty()) {
      Value v = std::move(pending.back());
      pending.pop_back();
      detachChildren(v, pending);
    }
  } catch (...) {
    pending.clear();  // no memory for the stack: what is left goes the recursive way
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
