#pragma once

#include <string>

#include "platform/http_server.hpp"
#include "platform/json.hpp"

namespace web {

// Writes v as the reply: status, Content-Type application/json, compact JSON and one newline.
// v is a json::Value or any record with a `writeRecord(json::Writer&, const T&)` overload.
template <class T>
void writeJSON(platform::Response& w, int status, const T& v) {
  w.status = status;
  w.setHeader("Content-Type", "application/json");
  w.body.clear();
  platform::json::Writer out(w.body);
  if constexpr (std::is_same_v<T, platform::json::Value>) {
    out.value(v);
  } else {
    writeRecord(out, v);
  }
  w.body.push_back('\n');
}

}  // namespace web
