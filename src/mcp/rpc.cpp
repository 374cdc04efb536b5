/*
 * Turns a reply record into a JSON object, leaving out each optional member that is unset.
 */
#include "mcp/rpc.hpp"

namespace mcp {

void writeRecord(platform::json::Writer& w, const RPCResponse& r) {
  w.beginObject();
  w.key("jsonrpc");
  w.string(r.JSONRPC);
  if (r.ID) {
    w.key("id");
    w.value(*r.ID);
  }
  if (r.Result) {
    w.key("result");
    // Result is already JSON, so it goes in verbatim; string() would quote it again.
    w.raw(*r.Result);
  }
  if (r.Error) {
    w.key("error");
    w.beginObject();
    w.key("code");
    w.integer(r.Error->Code);
    w.key("message");
    w.string(r.Error->Message);
    if (r.Error->Data) {
      w.key("data");
      w.value(*r.Error->Data);
    }
    w.endObject();
  }
  w.endObject();
}

}  // namespace mcp
