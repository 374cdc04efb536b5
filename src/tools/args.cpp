#include "tools/args.hpp"

#include <cmath>
#include <limits>

namespace tools {
namespace {

const platform::json::Value* lookup(const platform::json::Map& m, std::string_view k) {
  if (!m) return nullptr;
  const auto it = m->find(k);
  return it == m->end() ? nullptr : &it->second;
}

}  // namespace

std::string strArg(const platform::json::Map& m, std::string_view k, std::string_view d) {
  const auto* v = lookup(m, k);
  if (v == nullptr || !v->isString()) return std::string(d);
  return v->asString();
}

std::int64_t intArg(const platform::json::Map& m, std::string_view k, std::int64_t d) {
  const auto* v = lookup(m, k);
  if (v == nullptr || !v->isNumber()) return d;
  if (const auto exact = v->asInt64()) return *exact;
  const double x = std::trunc(v->asDouble());
  // Only a value built in memory can be NaN; converting it would be undefined.
  if (std::isnan(x)) return d;
  // 2^63 is exactly representable; anything at or beyond it (or below -2^63) saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (x >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (x < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

}  // namespace tools
