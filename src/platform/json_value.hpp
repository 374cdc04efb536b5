#pragma once

// The JSON value model: any value, with objects that keep their members in document order
// (duplicates included, so that decoding can take the last of them).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

// The nearest double to a JSON number literal, saturating to infinity (and to zero for tiny
// ones).
[[nodiscard]] double literalValue(std::string_view literal);

}  // namespace platform::json
