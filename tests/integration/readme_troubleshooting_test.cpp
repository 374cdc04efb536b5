// The README's troubleshooting table quotes the service's own texts in its first column. Each
// quoted text must be one the service really writes: its fixed parts are found in the sources or
// in what the running service answered here; the parts the README marks <like this> vary.

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.hpp"
#include "platform/http_server.hpp"
#include "platform/listen_port.hpp"
#include "support/fake_server.hpp"
#include "support/raw_client.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using testsupport::buildRequest;
using testsupport::RunningService;
using testsupport::TempDir;

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every backquoted text in the first column of the troubleshooting table.
std::vector<std::string> quotedTexts(const std::string& readme) {
  const auto section = readme.find("\n## Troubleshooting\n");
  if (section == std::string::npos) return {};
  const auto end = readme.find("\n## ", section + 1);
  std::istringstream lines(readme.substr(section, end - section));
  std::vector<std::string> texts;
  std::string line;
  const std::regex quoted("`([^`]+)`");
  while (std::getline(lines, line)) {
    if (!line.starts_with("| ") || line.starts_with("|---")) continue;
    const std::string cell = line.substr(2, line.find(" | ", 2) - 2);
    for (std::sregex_iterator m(cell.begin(), cell.end(), quoted), e; m != e; ++m) {
      texts.push_back((*m)[1]);
    }
  }
  return texts;
}

// The fixed parts of a quoted text: what lies between its <placeholders>.
std::vector<std::string> fixedParts(const std::string& text) {
  std::vector<std::string> parts;
  const std::regex placeholder("<[^>]*>");
  for (std::sregex_token_iterator p(text.begin(), text.end(), placeholder, -1), e; p != e; ++p) {
    if (p->length() > 0) parts.push_back(*p);
  }
  return parts;
}

std::string sources() {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           std::filesystem::path(QUILLMERE_README).parent_path() / "src")) {
    const auto ext = entry.path().extension();
    if (ext == ".cpp" || ext == ".hpp") all += readAll(entry.path()) + "\n";
  }
  return all;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// What the running service writes in the situations the table describes.
std::string producedTexts() {
  std::string out;
  TempDir dir;
  testsupport::FakeServer launchpad;
  launchpad.route("", "/authorization/token", testsupport::reply(401, "Unknown Basecamp ID."));
  Config cfg = testsupport::defaultConfig(dir.path());
  cfg.MCPKey = "the-key";
  const std::string listCall =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"basecamp_list_projects"}})";
  const std::string keyHeader = "Authorization: Bearer the-key\r\n";
  const auto post = [&](RunningService& service, const std::string& headers) {
    const auto r =
        testsupport::request(service.port(), buildRequest("POST", "/mcp", listCall, headers));
    std::string body = r ? r->body : "";
    replaceAll(body, "\\\"", "\"");
    return body + "\n";
  };
  const TokenState due{"at", "rt", 1, 5, "Acme"};
  {
    RunningService service(cfg);
    out += post(service, "");                                               // no key
    out += post(service, keyHeader + "Origin: http://elsewhere.test\r\n");  // foreign page
    out += post(service, keyHeader);                                        // not connected
    const auto health = testsupport::request(service.port(), buildRequest("GET", "/health"));
    out += (health ? health->body : "") + "\n";
    platform::Server second("127.0.0.1:" + std::to_string(service.port()), {});
    if (auto st = second.listen(); !st) {
      std::string text = st.error().message;
      replaceAll(text, ":" + std::to_string(service.port()), ":3100");
      out += text + "\n";
    }
  }
  {
    RunningService refused(cfg, Origins{"http://127.0.0.1:1", launchpad.url()});
    refused.app().tok = due;
    out += post(refused, keyHeader);
  }
  {
    RunningService unreachable(cfg, Origins{"http://127.0.0.1:1", "http://127.0.0.1:1"});
    unreachable.app().tok = due;
    std::string text = post(unreachable, keyHeader);
    replaceAll(text, "http://127.0.0.1:1", std::string(kAuthorizationOrigin));
    out += text;
  }
  out += platform::listenPort("70000").error().message + "\n";
  return out;
}

TEST(ReadmeTroubleshooting, EveryQuotedTextIsOneTheServiceWrites) {
  const auto texts = quotedTexts(readAll(QUILLMERE_README));
  const std::string corpus = sources() + producedTexts();
  const auto held = [&](const std::string& text) {
    for (const auto& part : fixedParts(text)) {
      if (corpus.find(part) == std::string::npos) return false;
    }
    return true;
  };
  // A text that drifted from the code is caught: these are near misses of real ones.
  for (const char* drifted : {"listen tcp: address 70000: invalid port number",
                              "could not save token to <path>: <reason>",
                              "Error: Basecamp is not connected, visit /oauth/start"}) {
    EXPECT_FALSE(held(drifted)) << drifted;
  }
  ASSERT_GE(texts.size(), 14u) << "the troubleshooting table lost its quoted texts";
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const bool statusCode = text.find_first_not_of("0123456789") == std::string::npos;
    if (statusCode) continue;
    EXPECT_TRUE(held(text));
  }
}

}  // namespace
