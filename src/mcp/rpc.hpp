#pragma once

// The JSON-RPC 2.0 and MCP records of the /mcp endpoint.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json.hpp"

namespace mcp {

struct RPCRequest {
  std::string JSONRPC;
  platform::json::Raw ID;  // absent when the key is missing
  std::string Method;
  platform::json::Raw Params;
};

struct RPCError {
  std::int64_t Code = 0;
  std::string Message;
  std::optional<platform::json::Value> Data;
};

struct RPCResponse {
  std::string JSONRPC = "2.0";
  std::optional<platform::json::Value> ID;
  // The result, already encoded as JSON; absent for error replies.
  std::optional<std::string_view> Result;
  std::optional<RPCError> Error;
};

struct ToolCallParams {
  std::string Name;
  platform::json::Map Arguments;  // absent when missing or null
};

// Writes r as a JSON-RPC reply object; web::writeJSON calls it.
void writeRecord(platform::json::Writer& w, const RPCResponse& r);

}  // namespace mcp

template <>
struct platform::json::Fields<mcp::RPCRequest> {
  static constexpr std::string_view name = "RPCRequest";
  static constexpr auto list = std::tuple{
      field("jsonrpc", &mcp::RPCRequest::JSONRPC), field("id", &mcp::RPCRequest::ID),
      field("method", &mcp::RPCRequest::Method), field("params", &mcp::RPCRequest::Params)};
};

template <>
struct platform::json::Fields<mcp::ToolCallParams> {
  static constexpr std::string_view name = "ToolCallParams";
  static constexpr auto list = std::tuple{field("name", &mcp::ToolCallParams::Name),
                                          field("arguments", &mcp::ToolCallParams::Arguments)};
};
