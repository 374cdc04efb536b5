#pragma once

// Decoding JSON by Go's rules, through one decoder: records straight from the text, generic
// values where a record holds them or a caller asks for one, and records from a parsed value.
//
// A record type T declares its JSON form once:
//   template <> struct json::Fields<T> {
//     static constexpr std::string_view name = "T";
//     static constexpr auto list = std::tuple{json::field("id", &T::ID), ...};
//   };
// Decoding then follows the service's rules: a key selects the field with that key, letter case
// ignored when none matches exactly; unknown keys are ignored; a key given twice takes its last
// value; null leaves a field as it was (but empties a list or a map); a value of the wrong JSON
// type fails; an int64 field takes only integer literals in its range. A text that is not JSON
// fails with the tokenizer's error and leaves the target as it was.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/json_fold.hpp"
#include "platform/json_value.hpp"

namespace platform::json {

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

// A list member decoded and checked element by element with nothing of it kept: for a member a
// reader does not use but whose errors still count.
template <class E>
struct Skimmed {
  E scratch{};
};

// Where a decoded value sits, for error texts: the record type and the field's key (both empty
// at the top level).
struct Place {
  std::string_view type;
  std::string_view key;
};

// Whole input: exactly one value, white space around it allowed, anything else after it fails.
[[nodiscard]] Result<Value> parse(std::string_view text);
// First value only: what follows the first complete value is ignored.
[[nodiscard]] Result<Value> parseFirst(std::string_view text);

// Hands each element of a top-level array to f as soon as it is complete, without building the
// whole array; fails when the text is not exactly one JSON array, or with f's first error (after
// which f is not called again, but the rest of the text is still checked).
[[nodiscard]] Status forEachElement(std::string_view text, const std::function<Status(Value&&)>& f);

// Replaces each \u escape of an unpaired UTF-16 surrogate in text with \ufffd, in place and
// without changing the length, so that it decodes to U+FFFD; a proper pair is left alone.
// Returns whether anything was replaced. Decoding does this by itself.
bool replaceLoneSurrogates(std::string& text);

namespace detail {

// found: what the value is, as "object" or "number 1.5".
[[nodiscard]] Status typeErrorFound(std::string_view found, Place where, std::string_view type);

template <class T>
concept Record = requires { Fields<T>::list; };

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsSkimmed : std::false_type {};
template <class E>
struct IsSkimmed<Skimmed<E>> : std::true_type {};

// Types that hold no generic value (no Value, Raw or Map anywhere in them): their decoding
// builds no document, so it may start before the text is known to be sound.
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
template <class E>
struct Direct<Skimmed<E>> : Direct<E> {};

template <class F>
struct FieldMember;
template <class R, class M>
struct FieldMember<Field<R, M>> {
  using type = M;
};

template <class T>
using FieldList = std::remove_cvref_t<decltype(Fields<T>::list)>;

template <class T, std::size_t I>
using FieldType = typename FieldMember<std::tuple_element_t<I, FieldList<T>>>::type;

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

struct Ops;
struct FieldTable;

// What a decoded value must be, with what to do with it. Strings, booleans and numbers are
// stored by the decoder itself: the want names the member's type.
struct Ops {
  enum class Want : std::uint8_t {
    kString,   // a std::string
    kBool,     // a bool
    kInt64,    // a std::int64_t
    kFloat64,  // a double
    kList,
    kRecord,
    kMap,
    kValue,    // any value: a Value or a Raw
    kTopList,  // the top-level array of decodeEach and forEachElement
  };
  Want want;
  std::string_view name;   // the type in error texts
  std::size_t size = 0;    // of the target: what holding one back costs
  std::size_t growth = 0;  // of a list: what one more element costs (nothing when one is reused)
  void (*setValue)(void* target, Value&& v) = nullptr;
  void (*clear)(void* target) = nullptr;                          // a list or a map given null
  void (*open)(void* target) = nullptr;                           // a map given an object
  void* (*append)(void* target) = nullptr;                        // a list's new last element
  const Ops* (*element)() = nullptr;                              // a list's element type
  Value* (*entry)(void* target, std::string_view key) = nullptr;  // a map's value for key
  const FieldTable* fields = nullptr;                             // a record's
};

template <class T>
consteval Ops makeOps();

// Each type's Ops, a constant: a record's field table points at its members' ones.
template <class T>
inline constexpr Ops kOps = makeOps<T>();

template <class T>
const Ops* opsFor() {
  return &kOps<T>;
}

// ---- Finding a record's field by key ----

// Hashes what equalFoldASCII compares: the length and the first and last characters with the
// case bit set, into a table of 2^bits slots.
[[nodiscard]] constexpr std::size_t foldedSlot(std::string_view key, unsigned bits) {
  std::uint32_t h = static_cast<std::uint32_t>(key.size()) << 16U;
  if (!key.empty()) {
    h |= (static_cast<std::uint32_t>(static_cast<unsigned char>(key.front())) << 8U) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(key.back()));
    h |= 0x2020U;
  }
  return (h * 0x9E3779B1U) >> (32U - bits);
}

// The index of the field key selects among names (exact key first, else the first to match
// ignoring case), or names.size(); for keys and names beyond ASCII.
[[nodiscard]] std::size_t fieldIndexSlow(std::string_view key,
                                         std::span<const std::string_view> names);

template <class T, std::size_t... I>
constexpr auto fieldNames(std::index_sequence<I...> /*unused*/) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(Fields<T>::list).key...};
}

template <class T>
inline constexpr auto kFieldNames =
    fieldNames<T>(std::make_index_sequence<std::tuple_size_v<FieldList<T>>>{});

template <class T, std::size_t... I>
constexpr auto fieldPlaces(std::index_sequence<I...> /*unused*/) {
  return std::array<Place, sizeof...(I)>{Place{Fields<T>::name, kFieldNames<T>[I]}...};
}

template <class T>
inline constexpr auto kFieldPlaces =
    fieldPlaces<T>(std::make_index_sequence<std::tuple_size_v<FieldList<T>>>{});

template <class T>
inline constexpr bool kASCIINames = [] {
  for (const std::string_view name : kFieldNames<T>) {
    for (const char c : name) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
  }
  return true;
}();

template <class T>
inline constexpr unsigned kSlotBits =
    std::bit_width(std::bit_ceil(std::max<std::size_t>(8, kFieldNames<T>.size() * 4))) - 1U;

// Open addressing by foldedSlot: every field that may match an ASCII key sits in its run.
template <class T>
inline constexpr auto kFieldSlots = [] {
  constexpr std::size_t kCount = kFieldNames<T>.size();
  static_assert(kCount < 255, "a record's fields are numbered in a byte");
  std::array<std::uint8_t, std::size_t{1} << kSlotBits<T>> slots{};
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = 0; i < kCount; ++i) {
    std::size_t at = foldedSlot(kFieldNames<T>[i], kSlotBits<T>);
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = static_cast<std::uint8_t>(i + 1);
  }
  return slots;
}();

template <class T, std::size_t I>
void* memberAt(void* record) {
  return &(static_cast<T*>(record)->*(std::get<I>(Fields<T>::list).member));
}

struct FieldEntry {
  void* (*member)(void* record);
  const Ops* ops;
};

template <class T, std::size_t... I>
constexpr auto fieldEntries(std::index_sequence<I...> /*unused*/) {
  return std::array<FieldEntry, sizeof...(I)>{
      FieldEntry{&memberAt<T, I>, &kOps<FieldType<T, I>>}...};
}

template <class T>
inline constexpr auto kFieldEntries =
    fieldEntries<T>(std::make_index_sequence<std::tuple_size_v<FieldList<T>>>{});

// A record's fields, for finding the one a key selects: plain data, so that the decoder looks
// keys up without a call.
struct FieldTable {
  const std::string_view* names;
  const Place* places;
  const FieldEntry* entries;
  const std::uint8_t* slots;  // 2^bits of them
  std::size_t count;
  unsigned bits;
  bool asciiNames;
  // Bit n: a key of n bytes beyond ASCII may fold onto a shorter name, through a KELVIN SIGN
  // (3 bytes) for a k or a LATIN SMALL LONG S (2 bytes) for an s.
  std::uint64_t foldedLengths;
};

template <class T>
inline constexpr std::uint64_t kFoldedLengths = [] {
  std::uint64_t lengths = 0;
  for (const std::string_view name : kFieldNames<T>) {
    std::size_t longer = 0;
    for (const char c : name) {
      if (c == 'k' || c == 'K') longer += 2;
      if (c == 's' || c == 'S') longer += 1;
    }
    for (std::size_t n = name.size() + 1; n <= name.size() + longer && n < 64; ++n) {
      lengths |= std::uint64_t{1} << n;
    }
  }
  return lengths;
}();

template <class T>
inline constexpr FieldTable kFieldTable{
    kFieldNames<T>.data(), kFieldPlaces<T>.data(), kFieldEntries<T>.data(), kFieldSlots<T>.data(),
    kFieldNames<T>.size(), kSlotBits<T>,           kASCIINames<T>,          kFoldedLengths<T>};

template <class T>
consteval Ops makeOps() {
  using W = Ops::Want;
  if constexpr (std::is_same_v<T, std::string>) {
    return Ops{.want = W::kString, .name = "string", .size = sizeof(T)};
  } else if constexpr (std::is_same_v<T, bool>) {
    return Ops{.want = W::kBool, .name = "bool", .size = sizeof(T)};
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return Ops{.want = W::kInt64, .name = "int64", .size = sizeof(T)};
  } else if constexpr (std::is_same_v<T, double>) {
    return Ops{.want = W::kFloat64, .name = "float64", .size = sizeof(T)};
  } else if constexpr (std::is_same_v<T, Value>) {
    return Ops{
        .want = W::kValue, .name = "value", .size = sizeof(T), .setValue = [](void* t, Value&& v) {
          *static_cast<Value*>(t) = std::move(v);
        }};
  } else if constexpr (std::is_same_v<T, Raw>) {
    return Ops{
        .want = W::kValue, .name = "value", .size = sizeof(T), .setValue = [](void* t, Value&& v) {
          *static_cast<Raw*>(t) = std::move(v);
        }};
  } else if constexpr (std::is_same_v<T, Map>) {
    return Ops{.want = W::kMap,
               .name = "map",
               .size = sizeof(T),
               .clear = [](void* t) { static_cast<Map*>(t)->reset(); },
               .open =
                   [](void* t) {
                     auto& map = *static_cast<Map*>(t);
                     if (!map) map.emplace();
                   },
               .entry = [](void* t, std::string_view key) -> Value* {
                 return &(**static_cast<Map*>(t))[std::string(key)];
               }};
  } else if constexpr (IsSkimmed<T>::value) {
    return Ops{.want = W::kList,
               .name = "list",
               .size = sizeof(T),
               .clear = [](void* /*t*/) {},
               .append = [](void* t) -> void* {
                 auto& scratch = static_cast<T*>(t)->scratch;
                 scratch = {};
                 return &scratch;
               },
               .element = &opsFor<decltype(T::scratch)>};
  } else if constexpr (IsVector<T>::value) {
    return Ops{.want = W::kList,
               .name = "list",
               .size = sizeof(T),
               .growth = sizeof(typename T::value_type),
               .clear = [](void* t) { static_cast<T*>(t)->clear(); },
               .append = [](void* t) -> void* { return &static_cast<T*>(t)->emplace_back(); },
               .element = &opsFor<typename T::value_type>};
  } else {
    static_assert(Record<T>, "no JSON decoding for this type");
    return Ops{
        .want = W::kRecord, .name = Fields<T>::name, .size = sizeof(T), .fields = &kFieldTable<T>};
  }
}

// Where one decoded value goes. A decoding that starts before the text is known to be sound
// works on a copy of the target, kept only once the text proves sound.
class Destination {
 public:
  Destination() = default;
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;
  Destination(Destination&&) = delete;
  Destination& operator=(Destination&&) = delete;
  // The target, or with copy a fresh copy of it.
  virtual void* open(bool copy) = 0;
  // The copy replaces the target.
  virtual void keep() = 0;
  // The copy is let go.
  virtual void drop() = 0;

 protected:
  ~Destination() = default;
};

template <class T>
class Into final : public Destination {
 public:
  explicit Into(T& out) : out_(out) {}
  void* open(bool copy) override {
    if (!copy) return &out_;
    copy_.emplace(out_);
    return &*copy_;
  }
  void keep() override {
    if (copy_) out_ = std::move(*copy_);  // without a copy the decoder wrote out_ itself
    copy_.reset();
  }
  void drop() override { copy_.reset(); }

 private:
  T& out_;
  std::optional<T> copy_;
};

// Takes the decoded elements of a top-level array one by one. Elements decoded before the text
// is known to be sound are held back until it is.
class ElementSink {
 public:
  ElementSink() = default;
  ElementSink(const ElementSink&) = delete;
  ElementSink& operator=(const ElementSink&) = delete;
  ElementSink(ElementSink&&) = delete;
  ElementSink& operator=(ElementSink&&) = delete;
  // A fresh element to decode into; with hold, one to be held back.
  virtual void* fresh(bool hold) = 0;
  // The element last given by fresh() is complete. False: take no more elements.
  virtual bool done(bool hold) = 0;
  // The element last given by fresh() failed to decode and is not taken.
  virtual void failed(bool hold) = 0;
  // Hands the held elements over, in order.
  virtual void release() = 0;
  // Lets the held elements go.
  virtual void drop() = 0;

 protected:
  ~ElementSink() = default;
};

// The first value (whole: the only one) of text, decoded into the destination. direct: the
// target holds no generic value (Direct), so decoding may start before the text is checked.
[[nodiscard]] Status decodeOne(std::string_view text, const Ops* ops, Destination& into, bool whole,
                               bool direct);

// Decodes each element of the array text into sink. Fails when the text is not one JSON array;
// the first element that does not decode sets elementError, and no element is decoded from then
// on, nor when elementError is set already.
[[nodiscard]] Status decodeElements(std::string_view text, const Ops* elementOps, ElementSink& sink,
                                    std::optional<Error>& elementError, bool direct);

// v decoded into target as its text would be.
[[nodiscard]] Status decodeParsed(const Value& v, void* target, const Ops* ops);

}  // namespace detail

// Decodes v into out by the rules above, as decoding v's text would.
template <class T>
[[nodiscard]] Status decode(const Value& v, T& out) {
  return detail::decodeParsed(v, &out, detail::opsFor<T>());
}

// Decodes the elements of the array text one by one into T, handing each to take. Fails when the
// text is not one JSON array; the first element that does not decode sets elementError instead,
// after which take is not called again (nor at all when elementError is set already). take sees
// elements only once the text is known to be sound.
template <class T, class F>
[[nodiscard]] Status decodeEach(std::string_view text, F&& take,
                                std::optional<Error>& elementError) {
  struct Sink final : detail::ElementSink {
    explicit Sink(F& f) : take(f) {}
    void* fresh(bool hold) override {
      if (hold) {
        // Held in chunks that never move: a page's records are not copied as the list grows.
        if (held.empty() || held.back().size() == held.back().capacity()) {
          held.emplace_back().reserve(std::max<std::size_t>(16, std::size_t{16384} / sizeof(T)));
        }
        return &held.back().emplace_back();
      }
      item = T{};
      return &item;
    }
    bool done(bool hold) override {
      if (!hold) take(std::move(item));
      return true;
    }
    void failed(bool hold) override {
      if (hold) held.back().pop_back();
    }
    void release() override {
      for (std::vector<T>& chunk : held) {
        for (T& h : chunk) take(std::move(h));
      }
      held = {};
    }
    void drop() override { held = {}; }
    F& take;
    T item{};
    std::vector<std::vector<T>> held;
  };
  Sink sink(take);
  return detail::decodeElements(text, detail::opsFor<T>(), sink, elementError,
                                detail::Direct<T>::value);
}

// Decodes the whole text into out.
template <class T>
[[nodiscard]] Status decodeText(std::string_view text, T& out) {
  detail::Into<T> into(out);
  return detail::decodeOne(text, detail::opsFor<T>(), into, true, detail::Direct<T>::value);
}

// Decodes the first value of the text into out; what follows it is ignored.
template <class T>
[[nodiscard]] Status decodeFirst(std::string_view text, T& out) {
  detail::Into<T> into(out);
  return detail::decodeOne(text, detail::opsFor<T>(), into, false, detail::Direct<T>::value);
}

}  // namespace platform::json
