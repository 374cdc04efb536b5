#pragma once

// JSON for the service: a document model that keeps members in document order (duplicates
// included, so that decoding can take the last of them), a reader built on Boost.JSON's
// tokenizer, decoding of records by key, and the one writer of replies.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace platform::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Members = std::vector<Member>;

// A number as the reader found it; its value is read on demand, so that an integer field can
// insist on an integer literal while an any-value reads it as a double.
struct Number {
  std::string literal;
};

// Any JSON value. Objects keep every member in document order; lookups take the last one.
class Value {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  // Implicit conversions let values be written like JSON literals. Defined below, once Member
  // is complete.
  Value();
  Value(std::nullptr_t);      // NOLINT(google-explicit-constructor)
  Value(bool b);              // NOLINT(google-explicit-constructor)
  Value(int v);               // NOLINT(google-explicit-constructor)
  Value(std::int64_t v);      // NOLINT(google-explicit-constructor)
  Value(double v);            // NOLINT(google-explicit-constructor)
  Value(Number n);            // NOLINT(google-explicit-constructor)
  Value(std::string s);       // NOLINT(google-explicit-constructor)
  Value(const char* s);       // NOLINT(google-explicit-constructor)
  Value(std::string_view s);  // NOLINT(google-explicit-constructor)
  Value(Array a);             // NOLINT(google-explicit-constructor)
  Value(Members m);           // NOLINT(google-explicit-constructor)
  Value(const Value& other);
  Value(Value&&) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept;
  ~Value();

  [[nodiscard]] Kind kind() const;
  [[nodiscard]] bool isNull() const { return kind() == Kind::kNull; }
  [[nodiscard]] bool isBool() const { return kind() == Kind::kBool; }
  [[nodiscard]] bool isNumber() const { return kind() == Kind::kNumber; }
  [[nodiscard]] bool isString() const { return kind() == Kind::kString; }
  [[nodiscard]] bool isArray() const { return kind() == Kind::kArray; }
  [[nodiscard]] bool isObject() const { return kind() == Kind::kObject; }

  // Accessors; each requires the matching kind.
  [[nodiscard]] bool asBool() const { return std::get<bool>(v_); }
  [[nodiscard]] double asDouble() const;  // any number, as the nearest double (saturating to inf)
  [[nodiscard]] const std::string& asString() const { return std::get<std::string>(v_); }
  [[nodiscard]] std::string& asString() { return std::get<std::string>(v_); }
  [[nodiscard]] const Array& asArray() const { return std::get<Array>(v_); }
  [[nodiscard]] Array& asArray() { return std::get<Array>(v_); }
  [[nodiscard]] const Members& asObject() const { return std::get<Members>(v_); }
  [[nodiscard]] Members& asObject() { return std::get<Members>(v_); }

  // A number held as an integer: one built in memory, or a literal that is a plain integer in
  // the signed 64-bit range.
  [[nodiscard]] std::optional<std::int64_t> asInt64() const;
  // True for a number that was built in memory as an integer (not one read from text).
  [[nodiscard]] bool isBuiltInteger() const { return std::holds_alternative<std::int64_t>(v_); }
  // The literal of a number read from text; empty for numbers built in memory.
  [[nodiscard]] std::string_view numberLiteral() const;

  // The value of the last member with exactly this key, or nullptr (also when not an object).
  [[nodiscard]] const Value* find(std::string_view key) const;

  // JSON kind as a word for error texts: "object", "array", "string", "number", "bool", "null".
  [[nodiscard]] std::string_view kindName() const;

 private:
  // Defaults to the first alternative: null.
  std::variant<std::nullptr_t, bool, std::int64_t, double, Number, std::string, Array, Members> v_;
};

struct Member {
  std::string key;
  Value value;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(int v) : v_(static_cast<std::int64_t>(v)) {}
inline Value::Value(std::int64_t v) : v_(v) {}
inline Value::Value(double v) : v_(v) {}
inline Value::Value(Number n) : v_(std::move(n)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Members m) : v_(std::move(m)) {}
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(Value&&) noexcept = default;

// Whole input: exactly one value, white space around it allowed, anything else after it fails.
[[nodiscard]] Result<Value> parse(std::string_view text);
// First value only: what follows the first complete value is ignored.
[[nodiscard]] Result<Value> parseFirst(std::string_view text);

// Hands each element of a top-level array to f as soon as it is complete, without building the
// whole array; fails when the text is not exactly one JSON array, or with f's first error (after
// which f is not called again, but the rest of the text is still checked).
[[nodiscard]] Status forEachElement(std::string_view text, const std::function<Status(Value&&)>& f);

// ---- Decoding into records ----------------------------------------------------------------
//
// A record type T declares its JSON form once:
//   template <> struct json::Fields<T> {
//     static constexpr std::string_view name = "T";
//     static constexpr auto list = std::tuple{json::field("id", &T::ID), ...};
//   };
// Decoding then follows the service's rules: a key selects the field with that key, letter case
// ignored when none matches exactly; unknown keys are ignored; a key given twice takes its last
// value; null leaves a field as it was; a value of the wrong JSON type fails.

template <class T>
struct Fields;  // specialised per record

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::* member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::* member) {
  return {key, member};
}

// An object decoded as a map from text to any value: absent until an object is decoded into it.
using Map = std::optional<std::map<std::string, Value, std::less<>>>;

// A member kept undecoded: absent when the key is missing, a null Value when it was null.
using Raw = std::optional<Value>;

// True when key equals name ignoring letter case (simple case folding, as for field names).
[[nodiscard]] bool equalFold(std::string_view key, std::string_view name);

// Where a decoded value sits, for error texts: the record type and the field's key (both empty
// at the top level).
struct Place {
  std::string_view type;
  std::string_view key;
};

namespace detail {

[[nodiscard]] Status typeError(const Value& v, Place where, std::string_view type);
// found: what the value is, as "object" or "number 1.5".
[[nodiscard]] Status typeErrorFound(std::string_view found, Place where, std::string_view type);

template <class T>
concept Record = requires { Fields<T>::list; };

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

}  // namespace detail

// Decodes v into out by the rules above. Given an rvalue (or a non-const lvalue) the texts are
// moved out of v rather than copied.
template <class V, class T>
  requires std::is_same_v<std::remove_cvref_t<V>, Value>
[[nodiscard]] Status decode(V&& v, T& out, Place where = {}) {
  constexpr bool kMove = !std::is_const_v<std::remove_reference_t<V>>;
  if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, Raw>) {
    if constexpr (kMove) {
      out = std::move(v);  // NOLINT(bugprone-move-forwarding-reference): handed over on purpose
    } else {
      out = v;
    }
    return {};
  } else {
    if (v.isNull()) {
      if constexpr (std::is_same_v<T, Map> || detail::IsVector<T>::value) out = T{};
      return {};
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.isString()) return detail::typeError(v, where, "string");
      if constexpr (kMove) {
        out = std::move(v.asString());
      } else {
        out = v.asString();
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.isBool()) return detail::typeError(v, where, "bool");
      out = v.asBool();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      if (!v.isNumber()) return detail::typeError(v, where, "int64");
      const auto i = v.asInt64();
      if (!i) return detail::typeError(v, where, "int64");
      out = *i;
    } else if constexpr (std::is_same_v<T, double>) {
      if (!v.isNumber()) return detail::typeError(v, where, "float64");
      out = v.asDouble();
    } else if constexpr (std::is_same_v<T, Map>) {
      if (!v.isObject()) return detail::typeError(v, where, "map");
      if (!out) out.emplace();
      for (auto& m : v.asObject()) {
        if constexpr (kMove) {
          (*out)[m.key] = std::move(m.value);
        } else {
          (*out)[m.key] = m.value;
        }
      }
    } else if constexpr (detail::IsVector<T>::value) {
      if (!v.isArray()) return detail::typeError(v, where, "list");
      T items;
      items.reserve(v.asArray().size());
      for (auto& e : v.asArray()) {
        auto& item = items.emplace_back();
        if (auto st = decode(static_cast<V&&>(e), item, where); !st) return st;
      }
      out = std::move(items);
    } else if constexpr (detail::Record<T>) {
      if (!v.isObject()) return detail::typeError(v, where, Fields<T>::name);
      for (auto& m : v.asObject()) {
        Status st;
        bool matched = false;
        const auto tryField = [&](const auto& f, bool exact) {
          if (matched) return;
          if (exact ? f.key == m.key : equalFold(m.key, f.key)) {
            matched = true;
            st = decode(static_cast<V&&>(m.value), out.*(f.member), Place{Fields<T>::name, f.key});
          }
        };
        std::apply([&](const auto&... f) { (tryField(f, true), ...); }, Fields<T>::list);
        if (!matched) {
          std::apply([&](const auto&... f) { (tryField(f, false), ...); }, Fields<T>::list);
        }
        if (!st) return st;
      }
    } else {
      static_assert(sizeof(T) == 0, "no JSON decoding for this type");
    }
    return {};
  }
}

// ---- Decoding without a document ---------------------------------------------------------
//
// Records made only of texts, booleans, numbers, lists and other such records are decoded
// straight from the tokenizer's events, after a first pass has checked the text, so that a broken
// text costs no memory and a good one builds nothing but the record. The outcome, error texts
// included, is the one decoding a parsed document gives.

namespace detail {

// What a decoded value must be, with what to do with it.
struct Ops {
  enum class Want : std::uint8_t { kString, kBool, kInt64, kFloat64, kList, kRecord };
  Want want;
  std::string_view name;  // the type in error texts
  void (*setString)(void* target, std::string_view s) = nullptr;
  void (*setBool)(void* target, bool b) = nullptr;
  void (*setInt64)(void* target, std::int64_t i) = nullptr;
  void (*setFloat64)(void* target, double d) = nullptr;
  void (*clear)(void* target) = nullptr;    // a list given null
  void* (*append)(void* target) = nullptr;  // a list's new last element
  const Ops* (*element)() = nullptr;        // a list's element type
  // A record's member for key, exact key first, else ignoring case; nullptr for unknown keys.
  void* (*member)(void* target, std::string_view key, const Ops** ops,
                  std::string_view* fieldKey) = nullptr;
};

template <class T>
struct Direct : std::false_type {};
template <>
struct Direct<std::string> : std::true_type {};
template <>
struct Direct<bool> : std::true_type {};
template <>
struct Direct<std::int64_t> : std::true_type {};
template <>
struct Direct<double> : std::true_type {};
template <class E>
struct Direct<std::vector<E>> : Direct<E> {};

}  // namespace detail

// A list member decoded and checked element by element with nothing of it kept: for a member a
// reader does not use but whose errors still count.
template <class E>
struct Skimmed {
  E scratch{};
};

namespace detail {

template <class E>
struct Direct<Skimmed<E>> : Direct<E> {};

template <class F>
struct FieldMember;
template <class R, class M>
struct FieldMember<Field<R, M>> {
  using type = M;
};

template <class T>
consteval bool allFieldsDirect() {
  return std::apply(
      [](const auto&... f) {
        return (Direct<typename FieldMember<std::remove_cvref_t<decltype(f)>>::type>::value && ...);
      },
      Fields<T>::list);
}

template <Record T>
struct Direct<T> : std::bool_constant<allFieldsDirect<T>()> {};

template <class T>
const Ops* opsFor();

template <class T>
struct IsSkimmed : std::false_type {};
template <class E>
struct IsSkimmed<Skimmed<E>> : std::true_type {};

template <class T>
void* memberOf(void* target, std::string_view key, const Ops** ops, std::string_view* fieldKey) {
  auto& record = *static_cast<T*>(target);
  void* found = nullptr;
  const auto tryField = [&](const auto& f, bool exact) {
    if (found != nullptr || !(exact ? f.key == key : equalFold(key, f.key))) return;
    found = &(record.*(f.member));
    *ops = opsFor<std::remove_cvref_t<decltype(record.*(f.member))>>();
    *fieldKey = f.key;
  };
  std::apply([&](const auto&... f) { (tryField(f, true), ...); }, Fields<T>::list);
  if (found == nullptr) {
    std::apply([&](const auto&... f) { (tryField(f, false), ...); }, Fields<T>::list);
  }
  return found;
}

template <class T>
const Ops* opsFor() {
  using W = Ops::Want;
  if constexpr (std::is_same_v<T, std::string>) {
    static constexpr Ops ops{
        .want = W::kString, .name = "string", .setString = [](void* t, std::string_view s) {
          *static_cast<std::string*>(t) = s;
        }};
    return &ops;
  } else if constexpr (std::is_same_v<T, bool>) {
    static constexpr Ops ops{.want = W::kBool, .name = "bool", .setBool = [](void* t, bool b) {
                               *static_cast<bool*>(t) = b;
                             }};
    return &ops;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    static constexpr Ops ops{
        .want = W::kInt64, .name = "int64", .setInt64 = [](void* t, std::int64_t i) {
          *static_cast<std::int64_t*>(t) = i;
        }};
    return &ops;
  } else if constexpr (std::is_same_v<T, double>) {
    static constexpr Ops ops{.want = W::kFloat64,
                             .name = "float64",
                             .setFloat64 = [](void* t, double d) { *static_cast<double*>(t) = d; }};
    return &ops;
  } else if constexpr (IsSkimmed<T>::value) {
    static constexpr Ops ops{.want = W::kList,
                             .name = "list",
                             .clear = [](void* /*t*/) {},
                             .append = [](void* t) -> void* {
                               auto& scratch = static_cast<T*>(t)->scratch;
                               scratch = {};
                               return &scratch;
                             },
                             .element = &opsFor<decltype(T::scratch)>};
    return &ops;
  } else if constexpr (IsVector<T>::value) {
    static constexpr Ops ops{
        .want = W::kList,
        .name = "list",
        .clear = [](void* t) { static_cast<T*>(t)->clear(); },
        .append = [](void* t) -> void* { return &static_cast<T*>(t)->emplace_back(); },
        .element = &opsFor<typename T::value_type>};
    return &ops;
  } else {
    static_assert(Record<T>, "no direct JSON decoding for this type");
    static constexpr Ops ops{.want = W::kRecord, .name = Fields<T>::name, .member = &memberOf<T>};
    return &ops;
  }
}

// Takes the decoded elements of a top-level array one by one.
class ElementSink {
 public:
  ElementSink() = default;
  ElementSink(const ElementSink&) = delete;
  ElementSink& operator=(const ElementSink&) = delete;
  ElementSink(ElementSink&&) = delete;
  ElementSink& operator=(ElementSink&&) = delete;
  // A fresh element to decode into.
  virtual void* fresh() = 0;
  // The element last given by fresh() is complete.
  virtual void done() = 0;

 protected:
  ~ElementSink() = default;
};

// The first value (whole: the only one) of text, decoded into target.
[[nodiscard]] Status decodeDirect(std::string_view text, void* target, const Ops* ops, bool whole);

// Decodes each element of the array text into sink. Fails when the text is not one JSON array;
// the first element that does not decode sets elementError, and no element is decoded from then
// on, nor when elementError is set already.
[[nodiscard]] Status decodeElements(std::string_view text, const Ops* elementOps, ElementSink& sink,
                                    std::optional<Error>& elementError);

}  // namespace detail

// Replaces each \u escape of an unpaired UTF-16 surrogate in text with \ufffd, in place and
// without changing the length, so that it decodes to U+FFFD; a proper pair is left alone.
// Returns whether anything was replaced.
bool replaceLoneSurrogates(std::string& text);

// Decodes the elements of the array text one by one into T, handing each to take. Fails when the
// text is not one JSON array; the first element that does not decode sets elementError instead,
// after which take is not called again (nor at all when elementError is set already).
template <class T, class F>
[[nodiscard]] Status decodeEach(std::string_view text, F&& take,
                                std::optional<Error>& elementError) {
  static_assert(detail::Direct<T>::value, "no direct JSON decoding for this type");
  struct Sink final : detail::ElementSink {
    explicit Sink(F& f) : take(f) {}
    void* fresh() override {
      item = T{};
      return &item;
    }
    void done() override { take(std::move(item)); }
    F& take;
    T item{};
  };
  Sink sink(take);
  return detail::decodeElements(text, detail::opsFor<T>(), sink, elementError);
}

// Parses the whole text and decodes it into out.
template <class T>
[[nodiscard]] Status decodeText(std::string_view text, T& out) {
  if constexpr (detail::Direct<T>::value) {
    return detail::decodeDirect(text, &out, detail::opsFor<T>(), true);
  } else {
    auto v = parse(text);
    if (!v) return std::unexpected(v.error());
    return decode(std::move(*v), out);
  }
}

// Parses the first value of the text and decodes it into out.
template <class T>
[[nodiscard]] Status decodeFirst(std::string_view text, T& out) {
  if constexpr (detail::Direct<T>::value) {
    return detail::decodeDirect(text, &out, detail::opsFor<T>(), false);
  } else {
    auto v = parseFirst(text);
    if (!v) return std::unexpected(v.error());
    return decode(std::move(*v), out);
  }
}

// ---- Writing ------------------------------------------------------------------------------

// Appends s as a JSON string: ", \ escaped; \n \r \t; other controls as \u00xx; <, >, &,
// U+2028, U+2029 as \u escapes; each byte outside valid UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view s);
// Appends d in the shortest form that reads back as d; exponent only below 1e-6 or from 1e21.
void appendDouble(std::string& out, double d);

// Compact JSON writer; commas are placed automatically.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void number(double d);
  void string(std::string_view s);
  // An any-value: object keys sorted bytewise (the last of duplicate keys kept), numbers read
  // from text written as doubles.
  void value(const Value& v);

  void beginObject();
  void key(std::string_view k);
  void endObject();
  void beginArray();
  void endArray();

  // Splices already-encoded JSON in value position.
  void raw(std::string_view encoded);

 private:
  void separate();

  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool afterKey_ = false;
};

// The encoded form of v (as Writer::value).
[[nodiscard]] std::string encode(const Value& v);

}  // namespace platform::json
