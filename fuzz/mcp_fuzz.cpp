// Feeds arbitrary bytes to the /mcp request handling as a POST body: every input must give one
// well-formed JSON reply (or the empty 202), and nothing may crash or leak.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app.hpp"
#include "mcp/endpoint.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"

namespace {

App& fuzzApp() {
  // No account connected and no network: tool calls end at the token check.
  static App app(readConfig([](const char*) { return std::nullopt; }),
                 Origins{"http://127.0.0.1:1", "http://127.0.0.1:1"});
  return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  platform::Response w;
  mcp::answerRPC(fuzzApp(), body, w);
  if (w.deferred) {
    platform::Request r;
    auto rest = std::move(w.deferred);
    rest(r, w);
  }
  if (w.status == 202) {
    if (!w.body.empty()) std::abort();
    return 0;
  }
  if (w.status != 200 || w.body.empty() || w.body.back() != '\n') std::abort();
  const auto reply = platform::json::parse(w.body);
  if (!reply || !reply->isObject() || reply->find("jsonrpc") == nullptr) std::abort();
  if ((reply->find("result") == nullptr) == (reply->find("error") == nullptr)) std::abort();
  return 0;
}
