/*
 * Pins down the /mcp endpoint from the client's side: its answers to JSON-RPC methods, the wording
 * of errors, who may call it and how much of a body it reads. The tests send requests to a running
 * service and mostly compare the whole reply text, so key order, escapes and the final newline
 * matter. Faults in the JSON-RPC message come back as errors with HTTP status 200, while refusals
 * by key, origin or HTTP method use HTTP statuses. The key is checked first. Tests with a key, a
 * public URL or a short deadline build their own service.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "mcp/endpoint.hpp"
#include "service.hpp"
#include "support/raw_client.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using testsupport::buildRequest;
using testsupport::RawConnection;
using testsupport::RawReply;
using testsupport::request;
using testsupport::RunningService;

// Throws when the file cannot be read, so the test fails naming the path instead of comparing
// against an empty text.
std::string readFixture(const std::string& name) {
  const std::string path = std::string(QUILLMERE_FIXTURES_DIR) + "/" + name;
  const auto text = testsupport::readFile(path);
  if (!text) throw std::runtime_error("cannot read fixture " + path);
  return *text;
}

class McpEndpoint : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT contains a plain return, which a function with a result cannot
  // have. Without a reply the failure is recorded and the caller goes on with an empty RawReply.
  RawReply post(std::string_view body, std::string_view extraHeaders = {}) {
    auto reply = request(service.port(), buildRequest("POST", "/mcp", body, extraHeaders));
    EXPECT_TRUE(reply);
    return reply.value_or(RawReply{});
  }

  RunningService service{testsupport::defaultConfig()};
};

// A client asking for 2024-11-05 is still answered with 2025-06-18, and the cursor given to
// tools/list changes nothing. A ping without an id is answered too, only without an id. An unknown
// tool is no protocol error: it comes back as a result with isError set. The fixture's last
// character is dropped so that the closing braces follow the list directly.
TEST_F(McpEndpoint, AnswersTheProtocolMethods) {
  const struct {
    std::string body;
    std::string reply;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":false}},)"
       R"("protocolVersion":"2025-06-18","serverInfo":{"name":"quillmark","version":"1.0.0"}}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", R"({"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"x"}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"tools":)" +
           readFixture("tools-list.json").substr(0, readFixture("tools-list.json").size() - 1) +
           "}}"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"list_projects"}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":)"
       R"("Error: unknown tool \"list_projects\""}],"isError":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const RawReply reply = post(c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, c.reply + "\n");
  }
}

// An id does not turn the notification into a request with an answer: both forms get the same
// empty reply.
TEST_F(McpEndpoint, AcknowledgesTheInitializedNotificationWithAnEmpty202) {
  for (const char* body : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","id":5,"method":"notifications/initialized"})"}) {
    SCOPED_TRACE(body);
    const RawReply reply = post(body);
    EXPECT_EQ(reply.status, 202);
    EXPECT_EQ(reply.body, "");
    EXPECT_FALSE(reply.hasHeader("content-type"));
  }
}

// The code tells how far a request got: -32700 if it could not be decoded, -32601 for an unknown
// method, -32602 for unusable params. An undecodable request is answered without an id even if its
// text held one. A bare null decodes as an empty request and fails on its empty method name;
// params of null likewise give an empty tool name, while missing params are an error. Method names
// are case-sensitive, and an unknown notification is answered although it has no id.
TEST_F(McpEndpoint, WritesJsonRpcErrors) {
  const struct {
    std::string body;
    std::string reply;
  } cases[] = {
      {"", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error","data":)"
           R"("unexpected end of JSON input"}})"},
      {"{bad", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error","data":)"
               R"("invalid character 'b' at offset 1: syntax error"}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error","data":)"
       R"("json: cannot unmarshal array into value of type RPCRequest"}})"},
      {R"("ping")", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error","data":)"
                    R"("json: cannot unmarshal string into value of type RPCRequest"}})"},
      {R"({"jsonrpc":2.0,"id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error","data":)"
       R"("json: cannot unmarshal number 2.0 into field RPCRequest.jsonrpc of type string"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} {})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error","data":)"
       R"("invalid character '{' after top-level value"}})"},
      {"null",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found","data":""}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"method not found","data":"Ping"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found",)"
       R"("data":"notifications/cancelled"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"invalid params",)"
       R"("data":"unexpected end of JSON input"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":[1]})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"invalid params",)"
       R"("data":"json: cannot unmarshal array into value of type ToolCallParams"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"x","arguments":[]}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"invalid params",)"
       R"("data":"json: cannot unmarshal array into field ToolCallParams.arguments of type map"}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":5}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"invalid params",)"
       R"("data":"json: cannot unmarshal number 5 into field ToolCallParams.name of type string"}})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":null})",
       R"({"jsonrpc":"2.0","id":11,"result":{"content":[{"type":"text","text":)"
       R"("Error: unknown tool \"\""}],"isError":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const RawReply reply = post(c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.reply + "\n");
  }
}

// Half a UTF-16 pair is valid JSON; it reads as U+FFFD and the request is answered as usual,
// with its id.
TEST_F(McpEndpoint, AnswersRequestsHoldingUnpairedSurrogateEscapes) {
  // The bytes ef bf bd are U+FFFD in UTF-8. The replacement shows up in an echoed id and an echoed
  // method name. The last row has half a pair as a key inside params, beside a whole pair, and
  // neither disturbs the ping.
  const struct {
    std::string body;
    std::string reply;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"req-\ud83d","method":"ping"})",
       "{\"jsonrpc\":\"2.0\",\"id\":\"req-\xef\xbf\xbd\",\"result\":{}}"},
      {R"({"jsonrpc":"2.0","id":12,"method":"ping\udc00"})",
       "{\"jsonrpc\":\"2.0\",\"id\":12,\"error\":{\"code\":-32601,\"message\":\"method not "
       "found\",\"data\":\"ping\xef\xbf\xbd\"}}"},
      {R"({"jsonrpc":"2.0","id":13,"method":"ping","params":{"\ud800":"\ud83d\ude00"}})",
       R"({"jsonrpc":"2.0","id":13,"result":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const RawReply reply = post(c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.reply + "\n");
  }
}

TEST_F(McpEndpoint, EchoesIds) {
  const struct {
    std::string id;  // the JSON text after "id":, empty for none
    // Includes the trailing comma, so that an empty string still leaves valid JSON when it is put
    // in front of the result.
    std::string echoed;
  } cases[] = {
      {"", ""},
      {"null", ""},
      {R"("abc")", R"("id":"abc",)"},
      {"7.0", R"("id":7,)"},
      {"-0", R"("id":-0,)"},
      {"1e3", R"("id":1000,)"},
      {"123456789012345678901", R"("id":123456789012345680000,)"},
      {"1e400", ""},
      {R"({"b":[1,true],"a":{"z":null,"c":"<&>"}})",
       R"("id":{"a":{"c":"\u003c\u0026\u003e","z":null},"b":[1,true]},)"},
      {R"("\u2028")", R"("id":"\u2028",)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string body = c.id.empty()
                                 ? R"({"jsonrpc":"2.0","method":"ping"})"
                                 : R"({"jsonrpc":"2.0","method":"ping","id":)" + c.id + "}";
    EXPECT_EQ(post(body).body, R"({"jsonrpc":"2.0",)" + c.echoed +
                                   R"("result":{}})"
                                   "\n");
  }
}

// Allow accompanies the description and the refused event stream, but not the 405 for the other
// methods.
TEST_F(McpEndpoint, DescribesItselfOnGetAndRefusesOtherMethods) {
  const auto get = request(service.port(), buildRequest("GET", "/mcp"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->header("allow"), "POST");
  EXPECT_EQ(get->body, R"({"endpoint":"/mcp","name":"quillmark","transport":"streamable-http"})"
                       "\n");

  // A client asking for an event stream learns there is none instead of polling the description.
  const auto stream =
      request(service.port(),
              buildRequest("GET", "/mcp", "", "Accept: application/json, text/event-stream\r\n"));
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status, 405);
  EXPECT_EQ(stream->header("allow"), "POST");
  EXPECT_EQ(stream->body, "");

  for (const char* method : {"HEAD", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    SCOPED_TRACE(method);
    // The last argument marks a HEAD request, whose reply has no body to wait for. The string_view
    // makes this a comparison of text; two char pointers would compare addresses.
    const auto reply =
        request(service.port(), buildRequest(method, "/mcp"), std::string_view(method) == "HEAD");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 405);
    EXPECT_EQ(reply->body, "");
    EXPECT_FALSE(reply->hasHeader("allow"));
  }
}

TEST_F(McpEndpoint, RefusesBrowserPagesFromForeignOrigins) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  for (const char* origin : {"http://localhost:5173", "http://127.0.0.1", "http://[::1]:8080",
                             "http://127.0.0.1:3100"}) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(post(ping, std::string("Origin: ") + origin + "\r\n").status, 200);
  }
  for (const char* origin :
       {"https://evil.example", "http://localhost.evil.example", "null", "http://127.0.0.2"}) {
    SCOPED_TRACE(origin);
    const RawReply reply = post(ping, std::string("Origin: ") + origin + "\r\n");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, R"({"error":"forbidden origin"})"
                          "\n");
  }
}

// The Origin differs from the configured URL in letter case, in spelling out the default port of
// https and in lacking the path; none of these counts.
TEST(McpPublicOrigin, AcceptsThePublicUrlsHost) {
  Config cfg = testsupport::defaultConfig();
  cfg.PublicURL = "https://mcp.example.org/base";
  RunningService service(cfg);
  const auto reply = request(
      service.port(), buildRequest("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                                   "Origin: https://MCP.example.org:443\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// The first key in the query decides, even if a later one is right, but a pair with a broken
// escape is skipped: s3cret%zz is passed over and the next key counts. The first Authorization
// field decides in the same way. There, outer blanks are cut and one leading Bearer, spelled
// exactly so, is removed; a bare key also works. Key and parameter name are case-sensitive.
TEST(McpAccessKey, AcceptsTheKeyOnlyInTheWaysItIsOffered) {
  Config cfg = testsupport::defaultConfig();
  cfg.MCPKey = "s3cret";
  RunningService service(cfg);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const struct {
    std::string target;
    std::string headers;
    int status;
  } cases[] = {
      {"/mcp", "", 401},
      {"/mcp?key=s3cret", "", 200},
      {"/mcp?key=s3cre%74", "", 200},
      {"/mcp?key=wrong&key=s3cret", "", 401},
      {"/mcp?key=s3cret&key=wrong", "", 200},
      {"/mcp?key=S3CRET", "", 401},
      {"/mcp?key=s3cret%zz&key=s3cret", "", 200},
      {"/mcp", "Authorization: Bearer s3cret\r\n", 200},
      {"/mcp", "Authorization: Bearer    s3cret  \r\n", 200},
      {"/mcp", "Authorization: s3cret\r\n", 200},
      {"/mcp", "Authorization: bearer s3cret\r\n", 401},
      {"/mcp", "Authorization: Bearer s3cre\r\n", 401},
      {"/mcp", "Authorization: Bearer s3cret\r\nAuthorization: wrong\r\n", 200},
      {"/mcp", "Authorization: wrong\r\nAuthorization: Bearer s3cret\r\n", 401},
      // Keys that resemble it: longer, shorter, empty, under another name.
      {"/mcp?key=s3cretX", "", 401},
      {"/mcp?key=s3cre", "", 401},
      {"/mcp?key=", "", 401},
      {"/mcp?KEY=s3cret", "", 401},
      {"/mcp?xkey=s3cret", "", 401},
      {"/mcp", "Authorization: Bearer s3cretX\r\n", 401},
      {"/mcp", "Authorization: Bearer \r\n", 401},
      {"/mcp", "Authorization: Bearer Bearer s3cret\r\n", 401},
      {"/mcp", "X-Authorization: Bearer s3cret\r\n", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.headers);
    const auto reply = request(service.port(), buildRequest("POST", c.target, ping, c.headers));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(reply->body, R"({"error":"unauthorized"})"
                             "\n");
      EXPECT_FALSE(reply->hasHeader("www-authenticate"));
    }
  }
  // The check comes first: an unauthorized GET or foreign origin still learns nothing else.
  const auto get = request(service.port(), buildRequest("GET", "/mcp"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 401);
  // This would be a 403 if the origin were checked before the key.
  const auto foreign = request(
      service.port(), buildRequest("POST", "/mcp", ping, "Origin: https://evil.example\r\n"));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 401);
  // /health stays open.
  const auto health = request(service.port(), buildRequest("GET", "/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// In the query each + decodes to a blank, so the value equals the configured key exactly. The
// header value loses its outer blanks before the comparison, and what is left is a different key.
TEST(McpAccessKey, AKeyWithSurroundingBlanksPassesOnlyThroughTheQuery) {
  Config cfg = testsupport::defaultConfig();
  cfg.MCPKey = " padded ";
  RunningService service(cfg);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const auto byQuery = request(service.port(), buildRequest("POST", "/mcp?key=+padded+", ping));
  ASSERT_TRUE(byQuery);
  EXPECT_EQ(byQuery->status, 200);
  const auto byHeader =
      request(service.port(), buildRequest("POST", "/mcp", ping, "Authorization:  padded \r\n"));
  ASSERT_TRUE(byHeader);
  EXPECT_EQ(byHeader->status, 401);
}

// The bytes past the cap would break the JSON if they were decoded, so a normal answer proves they
// were not. With the rest of the body not taken in, the start of a next request is unknown, and
// the connection must close.
TEST_F(McpEndpoint, DecodesOnlyTheFirstTwoMebibytesOfABodyAndThenCloses) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::string body = ping;
  body.resize(mcp::kMaxBody, ' ');  // still one valid JSON value within the limit
  body += "this text lies past the limit and is never read";
  body.append(512 * 1024, 'x');
  RawConnection c(service.port());
  ASSERT_TRUE(c.send(buildRequest("POST", "/mcp", body)));
  const auto reply = c.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                         "\n");
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_TRUE(c.waitClosed());

  // A string that would close only past the limit is cut: the decoder sees unterminated input.
  const std::string tooLong = "\"" + std::string(mcp::kMaxBody + 10, 'a') + "\"";
  const RawReply cut = post(tooLong);
  EXPECT_EQ(cut.body, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error","data":)"
                      R"("unexpected end of JSON input"}})"
                      "\n");
}

// The server reads exactly what the endpoint decodes: a body of the cap is read whole and the
// connection kept, one byte more is cut there and the connection closed.
TEST_F(McpEndpoint, TheServerReadsBodiesUpToTheEndpointsCapExactly) {
  // The brace goes last so that a body one byte over the cap loses exactly that brace. The text
  // before the padding has 39 bytes, so size must be at least 40 or the text itself would be cut.
  const auto pingOfSize = [](std::size_t size) {
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping")";
    body.resize(size - 1, ' ');
    return body + "}";
  };
  const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})"
                           "\n";
  // Both requests use this connection: the second can be answered only because the first left it
  // open.
  RawConnection c(service.port());
  ASSERT_TRUE(c.send(buildRequest("POST", "/mcp", pingOfSize(mcp::kMaxBody))));
  const auto whole = c.readReply();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, pong);
  EXPECT_NE(whole->header("connection"), "close");
  ASSERT_TRUE(c.send(buildRequest("POST", "/mcp", pingOfSize(mcp::kMaxBody + 1))));
  const auto cut = c.readReply();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->body, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error","data":)"
                       R"("unexpected end of JSON input"}})"
                       "\n");
  EXPECT_EQ(cut->header("connection"), "close");
  EXPECT_TRUE(c.waitClosed());
}

TEST_F(McpEndpoint, ReportsABodyTheClientBreaksOff) {
  // The client half-closes after part of its body and waits for the answer.
  RawConnection d(service.port());
  // Ten of the announced 100 bytes are sent. They are broken JSON as well, but the missing input
  // is what gets reported, as a read error and not a parse error.
  ASSERT_TRUE(d.send("POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\""));
  d.shutdownWrite();
  const auto reply = d.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"read error",)"
                         R"("data":"unexpected EOF"}})"
                         "\n");
}

// The client stays connected and just stops sending, so the server has to end the wait itself. The
// data then says timeout, where a half-closed connection gives unexpected EOF, and the reply must
// still go out after the read limit has passed.
TEST(McpReadDeadline, ReportsABodyThatArrivesTooSlowly) {
  platform::ServerLimits limits = serviceLimits();
  limits.read = std::chrono::milliseconds(300);
  RunningService service(testsupport::defaultConfig(), {}, limits);
  RawConnection c(service.port());
  ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\""));
  const auto reply = c.readReply(false, std::chrono::seconds(3));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"read error",)"
                         R"("data":"i/o timeout"}})"
                         "\n");
}

// The body is held back until the interim reply has arrived, so a server that waited for the body
// first would leave both sides waiting. Status 100 is read like a reply of its own, and the real
// one follows on the same connection.
TEST_F(McpEndpoint, AnswersExpectContinueBeforeReadingTheBody) {
  RawConnection c(service.port());
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n"));
  const auto interim = c.readReply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send(body));
  const auto reply = c.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                         "\n");
}

// Sizes are hexadecimal: 10, 15 and 3 stand for 16, 21 and 3 bytes, together 40. The second cut
// falls inside the word ping, so the chunks have to be joined before the text makes sense as JSON.
TEST_F(McpEndpoint, AcceptsChunkedBodies) {
  RawConnection c(service.port());
  ASSERT_TRUE(c.send(
      "POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "10\r\n{\"jsonrpc\":\"2.0\"\r\n15\r\n,\"id\":2,\"method\":\"pin\r\n3\r\ng\"}\r\n0\r\n\r\n"));
  const auto reply = c.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"jsonrpc":"2.0","id":2,"result":{}})"
                         "\n");
}

}  // namespace
