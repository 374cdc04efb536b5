#pragma once

// The one writer of replies: compact JSON, map keys sorted bytewise, strings escaped for HTML
// contexts, doubles in their shortest form.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_value.hpp"

namespace platform::json {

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
