#include "mcp/endpoint.hpp"

#include <cmath>
#include <utility>

#include "mcp/catalogue.hpp"
#include "mcp/rpc.hpp"
#include "platform/ascii.hpp"
#include "platform/query.hpp"
#include "platform/unicode.hpp"
#include "platform/url.hpp"
#include "tools/dispatch.hpp"
#include "web/json_reply.hpp"

namespace mcp {
namespace {

using platform::json::Members;
using platform::json::Value;

// Equality whose time depends only on the lengths, not on where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  const std::size_t n = std::max(a.size(), b.size());
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Room for the envelope around a result: "jsonrpc", the id and the braces.
constexpr std::size_t kEnvelope = 64;

void writeRPC(platform::Response& w, std::optional<Value> id, std::string_view result) {
  RPCResponse r;
  r.ID = std::move(id);
  r.Result = result;
  // One allocation for the reply, where growing by doubling took one per power of two.
  w.body.reserve(result.size() + kEnvelope);
  web::writeJSON(w, 200, r);
}

void writeRPCError(platform::Response& w, std::optional<Value> id, std::int64_t code,
                   std::string message, std::string data) {
  RPCResponse r;
  r.ID = std::move(id);
  r.Error = RPCError{code, std::move(message), Value(std::move(data))};
  web::writeJSON(w, 200, r);
}

const std::string& initializeResult() {
  static const std::string encoded = platform::json::encode(Value(Members{
      {"protocolVersion", "2025-06-18"},
      {"capabilities", Members{{"tools", Members{{"listChanged", false}}}}},
      {"serverInfo", Members{{"name", "quillmark"}, {"version", "1.0.0"}}},
  }));
  return encoded;
}

const std::string& toolsListResult() {
  static const std::string encoded = "{\"tools\":" + encodedTools() + "}";
  return encoded;
}

std::string toolResult(std::string_view text, bool isError) {
  std::string out;
  platform::json::Writer w(out);
  w.beginObject();
  w.key("content");
  w.beginArray();
  w.beginObject();
  w.key("type");
  w.string("text");
  w.key("text");
  w.string(text);
  w.endObject();
  w.endArray();
  w.key("isError");
  w.boolean(isError);
  w.endObject();
  return out;
}

// The id every reply echoes: absent for a missing or null id. A number too large for a double
// cannot be echoed faithfully and counts as absent.
std::optional<Value> replyID(platform::json::Raw&& raw) {
  if (!raw || raw->isNull()) return std::nullopt;
  if (raw->isNumber() && !std::isfinite(raw->asDouble())) return std::nullopt;
  return std::move(raw);
}

void callTool(App& app, platform::Response& w, const RPCRequest& req, std::optional<Value> id) {
  ToolCallParams params;
  const platform::Status decoded =
      req.Params ? platform::json::decode(*req.Params, params)
                 : platform::Status(platform::fail("unexpected end of JSON input"));
  if (!decoded) {
    writeRPCError(w, std::move(id), -32602, "invalid params", decoded.error().message);
    return;
  }
  // A tool reads Basecamp: the rest runs where waiting does not hold up other requests.
  w.defer([&app, params = std::move(params), id = std::move(id)](platform::Request& r2,
                                                                 platform::Response& w2) {
    const auto report = tools::callTool(app, r2.context(), params.Name, params.Arguments);
    if (report) {
      writeRPC(w2, id, toolResult(*report, false));
    } else {
      writeRPC(w2, id, toolResult("Error: " + report.error().message, true));
    }
  });
}

}  // namespace

bool authMCP(const App& app, const platform::Request& r) {
  const std::string& key = app.cfg.MCPKey;
  if (key.empty()) return true;
  const std::string query = platform::queryValue(r.rawQuery(), "key");
  std::string_view header = r.header("Authorization");
  if (header.starts_with("Bearer ")) header.remove_prefix(7);
  header = platform::trimSpace(header);
  // Both comparisons always run, so the time taken does not tell which one matched.
  const bool byQuery = constantTimeEqual(query, key);
  const bool byHeader = constantTimeEqual(header, key);
  return byQuery || byHeader;
}

bool originAllowed(const App& app, std::string_view origin) {
  const std::string host = platform::hostOf(origin);
  if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return true;
  return !host.empty() && host == platform::hostOf(app.cfg.PublicURL);
}

void mcp(App& app, platform::Request& r, platform::Response& w) {
  if (!authMCP(app, r)) {
    web::writeJSON(w, 401, Value(Members{{"error", "unauthorized"}}));
    return;
  }
  // Browsers send Origin; a page elsewhere must not reach this local endpoint (DNS rebinding).
  if (const auto origins = r.headerValues("Origin"); !origins.empty()) {
    if (!originAllowed(app, origins.front())) {
      web::writeJSON(w, 403, Value(Members{{"error", "forbidden origin"}}));
      return;
    }
  }
  if (r.method() == "GET") {
    w.setHeader("Allow", "POST");
    // MCP clients open their event stream with such a GET; 405 tells them there is none, where
    // a JSON answer would make them retry it every second.
    if (r.header("Accept").find("text/event-stream") != std::string_view::npos) {
      w.status = 405;
      return;
    }
    web::writeJSON(
        w, 200,
        Value(Members{
            {"name", "quillmark"}, {"transport", "streamable-http"}, {"endpoint", "/mcp"}}));
    return;
  }
  if (r.method() != "POST") {
    w.status = 405;
    return;
  }

  // Everything above is decided by the head alone, so only this request's body is ever read.
  w.readBodyThen([&app](platform::Request& r2, platform::Response& w2) {
    auto body = r2.readBody(kMaxBody);
    if (!body) {
      writeRPCError(w2, std::nullopt, -32700, "read error", body.error().message);
      return;
    }
    answerRPC(app, *body, w2);
  });
}

void answerRPC(App& app, std::string_view body, platform::Response& w) {
  RPCRequest req;
  if (const auto st = platform::json::decodeText(body, req); !st) {
    writeRPCError(w, std::nullopt, -32700, "parse error", st.error().message);
    return;
  }
  std::optional<Value> id = replyID(std::move(req.ID));

  const std::string& method = req.Method;
  if (method == "initialize") {
    writeRPC(w, std::move(id), initializeResult());
  } else if (method == "notifications/initialized") {
    w.status = 202;
  } else if (method == "ping") {
    writeRPC(w, std::move(id), "{}");
  } else if (method == "tools/list") {
    writeRPC(w, std::move(id), toolsListResult());
  } else if (method == "tools/call") {
    callTool(app, w, req, std::move(id));
  } else {
    writeRPCError(w, std::move(id), -32601, "method not found", method);
  }
}

}  // namespace mcp
