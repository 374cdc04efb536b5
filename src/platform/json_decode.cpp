#include "platform/json_decode.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "platform/json_reader.hpp"
#include "platform/utf8.hpp"

namespace platform::json {

namespace detail {

Status typeErrorFound(std::string_view found, Place where, std::string_view type) {
  if (where.key.empty()) {
    return fail(fmt::format("json: cannot unmarshal {} into value of type {}", found, type));
  }
  return fail(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", found,
                          where.type, where.key, type));
}

namespace {

template <class Word>
[[gnu::always_inline]] inline Word loadWord(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// a == b for texts of one length, a word at a time: keys and field names are short.
[[gnu::always_inline]] inline bool sameBytes(std::string_view x, std::string_view y) {
  const char* a = x.data();
  const char* b = y.data();
  const std::size_t n = x.size();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (loadWord<std::uint64_t>(a + i) != loadWord<std::uint64_t>(b + i)) return false;
    }
    return loadWord<std::uint64_t>(a + n - 8) == loadWord<std::uint64_t>(b + n - 8);
  }
  if (n >= 4) {
    return loadWord<std::uint32_t>(a) == loadWord<std::uint32_t>(b) &&
           loadWord<std::uint32_t>(a + n - 4) == loadWord<std::uint32_t>(b + n - 4);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

std::size_t fieldIndexSlow(std::string_view key, std::span<const std::string_view> names) {
  std::string clean;
  if (!utf8::valid(key)) {
    clean = utf8::sanitize(key);
    key = clean;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (equalFold(key, names[i])) return i;
  }
  return names.size();
}

namespace {

// fieldIndex for a key that no name has exactly: the first name it matches ignoring case.
[[gnu::noinline]] std::size_t foldedIndex(const FieldTable& t, std::string_view key) {
  if (!utf8::ascii(key)) return fieldIndexSlow(key, {t.names, t.count});
  std::size_t found = t.count;
  const std::size_t mask = (std::size_t{1} << t.bits) - 1;
  for (std::size_t at = foldedSlot(key, t.bits); t.slots[at] != 0; at = (at + 1) & mask) {
    const std::size_t i = t.slots[at] - 1U;
    if (i < found && equalFoldASCII(key, t.names[i])) found = i;
  }
  return found;
}

// The index of the field key selects, exact key first, else the first ignoring case;
// t.count for none.
[[gnu::always_inline]] inline std::size_t fieldIndex(const FieldTable& t, std::string_view key) {
  if (!t.asciiNames) [[unlikely]]
    return fieldIndexSlow(key, {t.names, t.count});
  // A key matches an ASCII name, exactly or ignoring case, only when of its length and in its
  // slot's run, or when it holds a character beyond ASCII that folds onto a letter.
  bool sameLength = false;
  const std::size_t mask = (std::size_t{1} << t.bits) - 1;
  for (std::size_t at = foldedSlot(key, t.bits); t.slots[at] != 0; at = (at + 1) & mask) {
    const std::size_t i = t.slots[at] - 1U;
    const std::string_view name = t.names[i];
    if (name.size() != key.size()) continue;
    if (sameBytes(name, key)) return i;
    sameLength = true;
  }
  const bool foldsLonger = key.size() >= 64 || ((t.foldedLengths >> key.size()) & 1U) != 0;
  if (sameLength || (foldsLonger && !utf8::ascii(key))) [[unlikely]]
    return foldedIndex(t, key);
  return t.count;
}

}  // namespace

}  // namespace detail

namespace {

using detail::Ops;
using Want = Ops::Want;

// 8 MiB: what decoding may build before the text is known to be sound. Pages of real records
// build far less; past it the rest is only checked, and decoded again once found sound, so a
// broken or hostile text never costs more than this beside itself.
constexpr std::size_t kFirstPassBudget = std::size_t{8} << 20;
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

constexpr Ops kTopListOps{.want = Want::kTopList, .name = "list"};

// Builds generic values (objects and arrays) from the reader's events. Containers collect their
// children on one stack.
class ValueBuilder {
 public:
  void begin() { ++depth_; }
  void key(std::string_view k) { keys_.emplace_back(k); }
  // Built in place: g++ 14 sees a moved temporary's other alternatives as maybe uninitialized.
  template <class... A>
  void emplace(A&&... a) {
    stack_.emplace_back(std::forward<A>(a)...);
  }

  // Each closes the innermost container of n children; true when that was the outermost.
  bool endArray(std::size_t n) {
    Array items;
    items.reserve(n);
    const auto first = stack_.end() - static_cast<std::ptrdiff_t>(n);
    std::move(first, stack_.end(), std::back_inserter(items));
    stack_.erase(first, stack_.end());
    stack_.emplace_back(std::move(items));
    return --depth_ == 0;
  }
  bool endObject(std::size_t n) {
    Members members;
    members.reserve(n);
    const auto first = stack_.end() - static_cast<std::ptrdiff_t>(n);
    auto key = keys_.end() - static_cast<std::ptrdiff_t>(n);
    const auto firstKey = key;
    for (auto it = first; it != stack_.end(); ++it, ++key) {
      members.push_back(Member{std::move(*key), std::move(*it)});
    }
    stack_.erase(first, stack_.end());
    keys_.erase(firstKey, keys_.end());
    stack_.emplace_back(std::move(members));
    return --depth_ == 0;
  }

  Value take() {
    Value v = std::move(stack_.back());
    stack_.clear();
    return v;
  }

 private:
  std::vector<Value> stack_;       // finished values not yet placed in their container
  std::vector<std::string> keys_;  // keys of the open objects' members, parallel to stack_
  std::size_t depth_ = 0;
};

// The one decoder: takes the reader's events and puts each value where the target wants it.
// Containers being filled sit on a stack; containers whose value is not wanted (unknown keys,
// anything after the first error, everything once over budget) are skipped by depth; generic
// values are built whole and then handed over. In element mode the top-level array hands each
// element to a sink.
//
// With a budget, the text is not yet known to be sound: what is built is held back by the
// caller, and once it would cost more than the budget the decoder only lets the text be checked.
class Decoder : public reader::Handler<Decoder> {
 public:
  // Decodes the one value into target.
  Decoder(void* target, const Ops* ops, std::size_t budget)
      : root_{target, ops, &kTop}, budget_(budget), hold_(budget != kUnlimited) {}
  // Decodes each element of the top-level array into the sink; skipped from the start when
  // failed is set.
  Decoder(detail::ElementSink* sink, const Ops* elementOps, bool failed, std::size_t budget)
      : root_{sink, &kTopListOps, &kTop},
        sink_(sink),
        elementOps_(elementOps),
        elementsFailed_(failed),
        budget_(budget),
        hold_(budget != kUnlimited) {}

  void onArrayBegin() {
    if (quiet_) {
      quietBegin();
      return;
    }
    if (sink_ != nullptr && depth_ == 0) {
      ++depth_;
      pushFrame(Frame::kElements, {});
      elementDepth_ = 1;
      return;
    }
    const Slot s = take();
    if (generic(s)) {
      build(s);
      return;
    }
    ++depth_;
    if (!wanted(s, Want::kList, "array")) {
      skip();
      return;
    }
    s.ops->clear(s.target);
    pushFrame(Frame::kList, s);
  }
  void onArrayEnd(std::size_t n) {
    if (building_) {
      if (builder_.endArray(n)) built();
      return;
    }
    end();
  }
  void onObjectBegin() {
    if (quiet_) {
      quietBegin();
      return;
    }
    const Slot s = take();
    if (generic(s)) {
      build(s);
      return;
    }
    ++depth_;
    if (s.ops != nullptr && s.ops->want == Want::kMap) {
      s.ops->open(s.target);
      pushFrame(Frame::kMap, s);
      return;
    }
    if (!wanted(s, Want::kRecord, "object")) {
      skip();
      return;
    }
    pushFrame(Frame::kRecord, s);
  }
  void onObjectEnd(std::size_t n) {
    if (building_) {
      if (builder_.endObject(n)) built();
      return;
    }
    end();
  }
  // Every event asks first whether it only passes by: kept inline, that costs no call.
  [[gnu::always_inline]] void onKey(std::string_view raw) {
    if (quiet_) {
      if (building_) buildKey(raw);
      return;
    }
    lookUp(raw);
  }
  [[gnu::always_inline]] void onString(std::string_view raw) {
    scalar([&] { buildString(raw); }, [&] { decodeString(raw); });
  }
  [[gnu::always_inline]] void onNumber(std::string_view literal, const std::int64_t* exact) {
    scalar([&] { buildNumber(literal); }, [&] { decodeNumber(literal, exact); });
  }
  [[gnu::always_inline]] void onBool(bool b) {
    scalar([&] { buildBool(b); }, [&] { decodeBool(b); });
  }
  [[gnu::always_inline]] void onNull() {
    scalar([&] { buildNull(); }, [&] { decodeNull(); });
  }
  // A scalar is built into a generic value, passed over, or decoded into its field.
  template <class Build, class Decode>
  [[gnu::always_inline]] void scalar(const Build& build, const Decode& decode) {
    if (!quiet_) {
      decode();
    } else if (building_) {
      build();
    } else {
      passed();
    }
  }
  [[gnu::always_inline]] void lookUp(std::string_view raw) {
    if (fields_ == nullptr) [[unlikely]] {
      mapKey(frames_.back(), raw);
      return;
    }
    // Keys are looked up as they came: a byte outside UTF-8 matches no field either way.
    const detail::FieldTable& t = *fields_;
    const std::size_t i = detail::fieldIndex(t, raw);
    if (i == t.count) {
      // The value of an unknown key passes by like a skipped one.
      skipOne_ = true;
      quiet_ = true;
      return;
    }
    pending_ = {t.entries[i].member(record_), t.entries[i].ops, &t.places[i]};
  }
  void decodeString(std::string_view raw) {
    const Slot s = take();
    if (s.ops != nullptr) {
      switch (s.ops->want) {
        case Want::kString: {
          const std::string_view text = clean(raw);
          if (spend(text.size())) store(*static_cast<std::string*>(s.target), text);
          break;
        }
        case Want::kValue:
          s.ops->setValue(s.target, Value(std::string(clean(raw))));
          break;
        default:
          mismatch("string", s);
      }
    }
    valueDone();
  }
  void decodeNumber(std::string_view literal, const std::int64_t* exact) {
    const Slot s = take();
    if (s.ops != nullptr) {
      std::int64_t i = 0;
      switch (s.ops->want) {
        case Want::kInt64:
          if (exact != nullptr) {
            *static_cast<std::int64_t*>(s.target) = *exact;
          } else if (integer(literal, i)) {
            *static_cast<std::int64_t*>(s.target) = i;
          } else {
            mismatch(fmt::format("number {}", literal), s);
          }
          break;
        case Want::kFloat64:
          *static_cast<double*>(s.target) = literalValue(literal);
          break;
        case Want::kValue:
          s.ops->setValue(s.target, Value(Number{std::string(literal)}));
          break;
        default:
          mismatch(fmt::format("number {}", literal), s);
      }
    }
    valueDone();
  }
  void decodeBool(bool b) {
    const Slot s = take();
    if (s.ops != nullptr) {
      if (s.ops->want == Want::kBool) {
        *static_cast<bool*>(s.target) = b;
      } else if (s.ops->want == Want::kValue) {
        s.ops->setValue(s.target, Value(b));
      } else {
        mismatch("bool", s);
      }
    }
    valueDone();
  }
  void decodeNull() {
    const Slot s = take();
    if (s.ops != nullptr) {
      switch (s.ops->want) {
        case Want::kList:
        case Want::kMap:
          s.ops->clear(s.target);
          break;
        case Want::kValue:
          s.ops->setValue(s.target, Value());
          break;
        case Want::kTopList:
          mismatch("null", s);
          break;
        default:
          break;  // null leaves a value as it was
      }
    }
    valueDone();
  }
  [[nodiscard]] bool collectsString() const {
    if (quiet_) return building_;
    if (frames_.empty()) return root_.ops != nullptr;
    switch (frames_.back().kind) {
      case Frame::kList:
        return true;
      case Frame::kElements:
        return !elementsFailed_;
      default:
        return pending_.ops != nullptr;
    }
  }
  [[nodiscard]] bool collectsKey() const { return !quiet_ || building_; }

  // The text was sound but decoding it would cost more than the budget.
  [[nodiscard]] bool overBudget() const { return overBudget_; }
  [[nodiscard]] Status result() {
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }
  [[nodiscard]] std::optional<Error>& elementError() { return elementError_; }

 private:
  struct Slot {
    void* target = nullptr;
    const Ops* ops = nullptr;  // nullptr: the value is skipped
    const Place* where = nullptr;
  };
  struct Frame {
    enum Kind : std::uint8_t { kRecord, kMap, kList, kElements } kind = kRecord;
    Slot slot;
  };

  static constexpr Place kTop{};

  // A generic value's parts, out of line: the tokenizer's hot code stays small.
  [[gnu::noinline]] void buildKey(std::string_view raw) { builder_.key(clean(raw)); }
  [[gnu::noinline]] void buildString(std::string_view raw) {
    builder_.emplace(std::string(clean(raw)));
  }
  [[gnu::noinline]] void buildNumber(std::string_view literal) {
    builder_.emplace(Number{std::string(literal)});
  }
  [[gnu::noinline]] void buildBool(bool b) { builder_.emplace(b); }
  [[gnu::noinline]] void buildNull() { builder_.emplace(); }

  [[gnu::noinline]] void mapKey(const Frame& f, std::string_view raw) {
    pending_ = {f.slot.ops->entry(f.slot.target, clean(raw)), detail::opsFor<Value>(),
                f.slot.where};
  }

  // Whether events only build a generic value or pass by: kept as one flag because every event
  // asks.
  void settle() { quiet_ = building_ || halted_ || skipDepth_ > 0 || skipOne_; }
  void halt() {
    halted_ = true;
    quiet_ = true;
  }
  void skip() {
    ++skipDepth_;
    quiet_ = true;
  }
  void quietBegin() {
    if (building_) {
      builder_.begin();
      return;
    }
    skipOne_ = false;
    ++depth_;
    ++skipDepth_;
  }
  // A scalar passed by.
  [[gnu::always_inline]] void passed() {
    if (skipOne_) {
      // Set only when nothing else made the decoder quiet.
      skipOne_ = false;
      quiet_ = false;
    }
    valueDone();
  }

  // raw, or a copy with each byte outside UTF-8 replaced by U+FFFD.
  [[gnu::always_inline]] std::string_view clean(std::string_view raw) {
    if (utf8::valid(raw)) [[likely]]
      return raw;
    return sanitized(raw);
  }
  std::string_view sanitized(std::string_view raw) {
    clean_ = utf8::sanitize(raw);
    return clean_;
  }

  // A fresh record's strings are empty: building a new one costs less than assign()'s general
  // case.
  static void store(std::string& out, std::string_view text) {
    if (text.size() > out.capacity()) {
      out = std::string(text);
    } else {
      out.assign(text);
    }
  }

  // Accounts for n more bytes built; false once over budget.
  bool spend(std::size_t n) {
    if (!hold_) return true;
    built_ += n;
    if (built_ <= budget_) return true;
    overBudget_ = true;
    halt();
    return false;
  }

  static bool integer(std::string_view literal, std::int64_t& out) {
    const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), out);
    return ec == std::errc{} && ptr == literal.data() + literal.size();
  }

  static bool generic(const Slot& s) { return s.ops != nullptr && s.ops->want == Want::kValue; }

  // Starts building the generic container now beginning for s. A document is built only from a
  // text known to be sound.
  void build(const Slot& s) {
    if (hold_) {
      overBudget_ = true;
      halt();
      ++depth_;
      ++skipDepth_;
      return;
    }
    building_ = true;
    quiet_ = true;
    buildSlot_ = s;
    builder_.begin();
  }
  void built() {
    building_ = false;
    settle();
    buildSlot_.ops->setValue(buildSlot_.target, builder_.take());
    valueDone();
  }

  // Where the value now beginning goes; only asked when not quiet.
  [[gnu::always_inline]] Slot take() {
    if (frames_.empty()) return std::exchange(root_, {});
    const Frame& f = frames_.back();
    switch (f.kind) {
      case Frame::kRecord:
      case Frame::kMap:
        return pending_;
      case Frame::kList:
        if (!spend(f.slot.ops->growth)) return {};
        return {f.slot.ops->append(f.slot.target), f.slot.ops->element(), f.slot.where};
      case Frame::kElements:
        if (elementsFailed_ || !spend(elementOps_->size)) return {};
        elementStarted_ = true;
        return {sink_->fresh(hold_), elementOps_, &kTop};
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
    error_ = detail::typeErrorFound(found, *s.where, s.ops->name).error();
    halt();
  }

  // frames_ changes only here, so that the record on top (fields_, record_) stays at hand: every
  // key asks for it.
  void pushFrame(Frame::Kind kind, const Slot& s) {
    frames_.push_back({kind, s});
    onTopChanged();
  }
  void popFrame() {
    frames_.pop_back();
    onTopChanged();
  }
  void onTopChanged() {
    if (!frames_.empty() && frames_.back().kind == Frame::kRecord) {
      record_ = frames_.back().slot.target;
      fields_ = frames_.back().slot.ops->fields;
    } else {
      fields_ = nullptr;
    }
  }

  void end() {
    if (skipDepth_ > 0) {
      --skipDepth_;
      settle();
    } else {
      popFrame();
    }
    --depth_;
    valueDone();
  }

  // A value is complete; in element mode, one directly in the top-level array is an element.
  [[gnu::always_inline]] void valueDone() {
    if (depth_ == elementDepth_) elementDone();
  }
  void elementDone() {
    if (!elementStarted_ || overBudget_) return;
    elementStarted_ = false;
    if (error_) {
      if (!elementError_) elementError_ = std::move(error_);
      error_.reset();
      halted_ = false;
      settle();
      elementsFailed_ = true;
      sink_->failed(hold_);
    } else if (!sink_->done(hold_)) {
      elementsFailed_ = true;
    }
  }

  Slot root_;
  Slot pending_;
  std::vector<Frame> frames_;
  const detail::FieldTable* fields_ = nullptr;  // the record on top of frames_, if one is
  void* record_ = nullptr;
  bool quiet_ = false;
  bool skipOne_ = false;  // the next value is an unknown key's
  std::size_t skipDepth_ = 0;
  std::size_t depth_ = 0;  // open containers, built ones aside
  detail::ElementSink* sink_ = nullptr;
  const Ops* elementOps_ = nullptr;
  // The depth at which a completed value is an element: 1 once the top-level array is open.
  std::size_t elementDepth_ = std::numeric_limits<std::size_t>::max();
  bool elementStarted_ = false;
  bool elementsFailed_ = false;
  std::optional<Error> error_;
  std::optional<Error> elementError_;
  bool halted_ = false;  // an error, or over budget: everything from here on is skipped
  std::size_t budget_;
  std::size_t built_ = 0;
  bool hold_;
  bool overBudget_ = false;
  bool building_ = false;
  Slot buildSlot_;
  ValueBuilder builder_;
  std::string clean_;
};

// When the tokenizer refused text and text holds an unpaired surrogate escape, a repaired copy
// in repaired to read instead; false otherwise.
bool repairedCopy(std::string_view text, std::string& repaired) {
  if (!repaired.empty() || !reader::hasLoneSurrogate(text)) return false;
  repaired.assign(text);
  reader::repairLoneSurrogates(repaired);
  return true;
}

// Checks text, repaired when needed; gives what to decode.
Result<std::string_view> checked(std::string_view text, bool whole, std::string& repaired) {
  auto read = reader::check(text, whole);
  if (!read && repairedCopy(text, repaired)) {
    text = repaired;
    read = reader::check(text, whole);
  }
  if (!read) return std::unexpected(std::move(read.error()));
  return text;
}

// Feeds every value the way its text is read to d, as the tokenizer would.
void replay(const Value& root, Decoder& d) {
  struct Open {
    const Value* v;
    std::size_t next = 0;
  };
  std::vector<Open> open;
  const auto emit = [&](const Value& item) {
    switch (item.kind()) {
      case Value::Kind::kNull:
        d.onNull();
        return;
      case Value::Kind::kBool:
        d.onBool(item.asBool());
        return;
      case Value::Kind::kNumber: {
        std::string literal(item.numberLiteral());
        const auto built = item.asInt64();
        if (literal.empty())
          literal = built ? fmt::format("{}", *built) : fmt::format("{}", item.asDouble());
        d.onNumber(literal, built ? &*built : nullptr);
        return;
      }
      case Value::Kind::kString:
        d.onString(item.asString());
        return;
      case Value::Kind::kArray:
        d.onArrayBegin();
        open.push_back({&item});
        return;
      case Value::Kind::kObject:
        d.onObjectBegin();
        open.push_back({&item});
        return;
    }
  };
  emit(root);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.v->isArray()) {
      const Array& items = top.v->asArray();
      if (top.next == items.size()) {
        open.pop_back();
        d.onArrayEnd(items.size());
      } else {
        emit(items[top.next++]);  // may grow `open`: top is not used after
      }
    } else {
      const Members& members = top.v->asObject();
      if (top.next == members.size()) {
        open.pop_back();
        d.onObjectEnd(members.size());
      } else {
        const Member& m = members[top.next++];
        d.onKey(m.key);
        emit(m.value);
      }
    }
  }
}

}  // namespace

namespace detail {

Status decodeOne(std::string_view text, const Ops* ops, Destination& into, bool whole,
                 bool direct) {
  std::string repaired;
  std::string_view input = text;
  if (direct) {
    // One pass that decodes while it checks, into a copy kept only when the text is sound.
    for (;;) {
      boost::json::basic_parser<Decoder> p(reader::options(), into.open(true), ops,
                                           kFirstPassBudget);
      auto read = reader::tokenize(p, input, whole);
      if (!read) {
        into.drop();
        if (repairedCopy(input, repaired)) {
          input = repaired;
          continue;
        }
        return read;
      }
      if (!p.handler().overBudget()) {
        into.keep();
        return p.handler().result();
      }
      into.drop();
      break;
    }
  } else {
    auto sound = checked(input, whole, repaired);
    if (!sound) return std::unexpected(std::move(sound.error()));
    input = *sound;
  }
  boost::json::basic_parser<Decoder> p(reader::options(), into.open(false), ops, kUnlimited);
  if (auto read = reader::tokenize(p, input, whole); !read) return read;
  return p.handler().result();
}

Status decodeElements(std::string_view text, const Ops* elementOps, ElementSink& sink,
                      std::optional<Error>& elementError, bool direct) {
  const auto finish = [&](Decoder& d, bool held) -> Status {
    if (auto st = d.result(); !st) {
      if (held) sink.drop();
      return st;
    }
    if (held) sink.release();
    if (auto& error = d.elementError(); error && !elementError) elementError = std::move(error);
    return {};
  };
  std::string repaired;
  std::string_view input = text;
  if (direct) {
    for (;;) {
      boost::json::basic_parser<Decoder> p(reader::options(), &sink, elementOps,
                                           elementError.has_value(), kFirstPassBudget);
      auto read = reader::tokenize(p, input, true);
      if (!read) {
        sink.drop();
        if (repairedCopy(input, repaired)) {
          input = repaired;
          continue;
        }
        return read;
      }
      if (!p.handler().overBudget()) return finish(p.handler(), true);
      sink.drop();
      break;
    }
  } else {
    auto sound = checked(input, true, repaired);
    if (!sound) return std::unexpected(std::move(sound.error()));
    input = *sound;
  }
  boost::json::basic_parser<Decoder> p(reader::options(), &sink, elementOps,
                                       elementError.has_value(), kUnlimited);
  if (auto read = reader::tokenize(p, input, true); !read) return read;
  return finish(p.handler(), false);
}

Status decodeParsed(const Value& v, void* target, const Ops* ops) {
  Decoder d(target, ops, kUnlimited);
  replay(v, d);
  return d.result();
}

}  // namespace detail

Result<Value> parse(std::string_view text) {
  Value v;
  if (auto st = decodeText(text, v); !st) return std::unexpected(std::move(st.error()));
  return v;
}

Result<Value> parseFirst(std::string_view text) {
  Value v;
  if (auto st = decodeFirst(text, v); !st) return std::unexpected(std::move(st.error()));
  return v;
}

Status forEachElement(std::string_view text, const std::function<Status(Value&&)>& f) {
  struct Sink final : detail::ElementSink {
    explicit Sink(const std::function<Status(Value&&)>& each) : call(each) {}
    void* fresh(bool /*hold*/) override {
      item = Value();
      return &item;
    }
    bool done(bool /*hold*/) override {
      status = call(std::move(item));
      return status.has_value();
    }
    void failed(bool /*hold*/) override {}
    void release() override {}
    void drop() override {}
    const std::function<Status(Value&&)>& call;
    Value item;
    Status status;
  };
  Sink sink(f);
  std::optional<Error> elementError;
  if (auto st = detail::decodeElements(text, detail::opsFor<Value>(), sink, elementError, false);
      !st) {
    return st;
  }
  return sink.status;
}

bool replaceLoneSurrogates(std::string& text) { return reader::repairLoneSurrogates(text); }

}  // namespace platform::json
