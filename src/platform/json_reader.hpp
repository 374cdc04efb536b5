#pragma once

// The reader under every decode: Boost.JSON's tokenizer, one handler base that turns its events
// into whole strings, keys and numbers, and the texts of syntax errors. Included only by the
// platform/json_*.cpp files.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/basic_parser.hpp>

#include "platform/error.hpp"

namespace platform::json::reader {

// Nesting deeper than this is refused; deep enough for any real document, shallow enough that
// recursive copies and writes of a value stay far inside a thread's stack.
inline constexpr std::size_t kMaxDepth = 10000;

[[nodiscard]] boost::json::parse_options options();

// The tokenizer's handler, for a Derived that provides
//   void onString(std::string_view), onKey(std::string_view), onBool(bool), onNull(),
//   void onNumber(std::string_view literal, const std::int64_t* exact),  // exact: an int64 literal
//   void onArrayBegin(), onArrayEnd(std::size_t n), onObjectBegin(), onObjectEnd(std::size_t n),
//   bool collectsString() const, collectsKey() const  // whether the text now read is wanted
// Texts come as the tokenizer unescaped them, invalid UTF-8 included. A text not wanted may come
// cut to its last part.
// The event functions are forced inline into the tokenizer: most events only pass by, and a call
// would cost more than the check that tells.
template <class Derived>
class Handler {
 public:
  using ErrorCode = boost::json::error_code;
  using Text = boost::json::string_view;

  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(ErrorCode& /*ec*/) { return true; }
  bool on_document_end(ErrorCode& /*ec*/) { return true; }
  [[gnu::always_inline]] bool on_array_begin(ErrorCode& /*ec*/) {
    self().onArrayBegin();
    return true;
  }
  [[gnu::always_inline]] bool on_array_end(std::size_t n, ErrorCode& /*ec*/) {
    self().onArrayEnd(n);
    return true;
  }
  [[gnu::always_inline]] bool on_object_begin(ErrorCode& /*ec*/) {
    self().onObjectBegin();
    return true;
  }
  [[gnu::always_inline]] bool on_object_end(std::size_t n, ErrorCode& /*ec*/) {
    self().onObjectEnd(n);
    return true;
  }
  [[gnu::always_inline]] bool on_string_part(Text s, std::size_t /*n*/, ErrorCode& /*ec*/) {
    if (self().collectsString()) text_.append(s.data(), s.size());
    return true;
  }
  [[gnu::always_inline]] bool on_string(Text s, std::size_t /*n*/, ErrorCode& /*ec*/) {
    if (text_.empty()) [[likely]] {
      self().onString({s.data(), s.size()});
    } else {
      lastPart(s, &Derived::onString);
    }
    return true;
  }
  [[gnu::always_inline]] bool on_key_part(Text s, std::size_t /*n*/, ErrorCode& /*ec*/) {
    if (self().collectsKey()) text_.append(s.data(), s.size());
    return true;
  }
  [[gnu::always_inline]] bool on_key(Text s, std::size_t /*n*/, ErrorCode& /*ec*/) {
    if (text_.empty()) [[likely]] {
      self().onKey({s.data(), s.size()});
    } else {
      lastPart(s, &Derived::onKey);
    }
    return true;
  }
  [[gnu::always_inline]] bool on_number_part(Text s, ErrorCode& /*ec*/) {
    number_.append(s.data(), s.size());
    return true;
  }
  [[gnu::always_inline]] bool on_int64(std::int64_t i, Text s, ErrorCode& /*ec*/) {
    return number(s, &i);
  }
  [[gnu::always_inline]] bool on_uint64(std::uint64_t /*u*/, Text s, ErrorCode& /*ec*/) {
    return number(s, nullptr);
  }
  [[gnu::always_inline]] bool on_double(double /*d*/, Text s, ErrorCode& /*ec*/) {
    return number(s, nullptr);
  }
  [[gnu::always_inline]] bool on_bool(bool b, ErrorCode& /*ec*/) {
    self().onBool(b);
    return true;
  }
  [[gnu::always_inline]] bool on_null(ErrorCode& /*ec*/) {
    self().onNull();
    return true;
  }
  bool on_comment_part(Text /*s*/, ErrorCode& /*ec*/) { return true; }
  bool on_comment(Text /*s*/, ErrorCode& /*ec*/) { return true; }

 private:
  friend Derived;
  Handler() = default;

  Derived& self() { return static_cast<Derived&>(*this); }

  // Hands on the whole text of which s is the last part and the earlier ones are in text_.
  [[gnu::noinline]] void lastPart(Text s, void (Derived::*on)(std::string_view)) {
    text_.append(s.data(), s.size());
    (self().*on)(text_);
    text_.clear();
  }

  [[gnu::always_inline]] bool number(Text s, const std::int64_t* exact) {
    if (number_.empty()) {
      self().onNumber({s.data(), s.size()}, exact);
    } else {
      number_.append(s.data(), s.size());
      self().onNumber(number_, exact);
      number_.clear();
    }
    return true;
  }

  std::string text_;
  std::string number_;
};

// A handler that only checks: builds nothing and keeps nothing.
class Checker : public Handler<Checker> {
 public:
  void onString(std::string_view /*s*/) {}
  void onKey(std::string_view /*s*/) {}
  void onNumber(std::string_view /*literal*/, const std::int64_t* /*exact*/) {}
  void onBool(bool /*b*/) {}
  void onNull() {}
  void onArrayBegin() {}
  void onArrayEnd(std::size_t /*n*/) {}
  void onObjectBegin() {}
  void onObjectEnd(std::size_t /*n*/) {}
  [[nodiscard]] bool collectsString() const { return false; }
  [[nodiscard]] bool collectsKey() const { return false; }
};

// The error text for the tokenizer's ec on text, with the offset of the byte it stopped at.
[[nodiscard]] Error syntaxError(const boost::json::error_code& ec, std::string_view text);

// In whole-input mode the first value must be followed by nothing but white space.
[[nodiscard]] Status nothingAfter(std::string_view text, std::size_t used);

// Feeds text to p: the first value, and in whole-input mode the only one.
template <class H>
[[nodiscard]] Status tokenize(boost::json::basic_parser<H>& p, std::string_view text, bool whole) {
  boost::json::error_code ec;
  const std::size_t used = p.write_some(!whole, text.data(), text.size(), ec);
  if (!ec && !whole && !p.done()) p.write_some(false, nullptr, 0, ec);
  if (ec) return std::unexpected(syntaxError(ec, text));
  if (whole) return nothingAfter(text, used);
  return {};
}

// Checks text without building anything.
[[nodiscard]] Status check(std::string_view text, bool whole);

// Whether text holds a \u escape of an unpaired UTF-16 surrogate: the tokenizer refuses those,
// the service reads them as U+FFFD.
[[nodiscard]] bool hasLoneSurrogate(std::string_view text);

// Rewrites each such escape as \ufffd, in place and without changing the length, so that error
// offsets stay those of the original text. Returns whether anything was rewritten.
bool repairLoneSurrogates(std::string& text);

}  // namespace platform::json::reader
