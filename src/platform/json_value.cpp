#include "platform/json_value.hpp"

#include <charconv>
#include <limits>
#include <system_error>

namespace platform::json {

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

double literalValue(std::string_view lit) {
  double d = 0;
  const auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves d alone on overflow; tell huge from tiny by the exponent's sign.
    const bool tiny =
        lit.find("e-") != std::string_view::npos || lit.find("E-") != std::string_view::npos;
    const bool negative = !lit.empty() && lit[0] == '-';
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  return d;
}

double Value::asDouble() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  return literalValue(std::get<Number>(v_).literal);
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

}  // namespace platform::json
