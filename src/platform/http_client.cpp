#include "platform/http_client.hpp"

namespace platform {

struct HttpClient::Impl {};

HttpClient::HttpClient(std::string /*defaultUserAgent*/, std::chrono::milliseconds /*timeout*/)
    : impl_(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& /*request*/, const Context& /*ctx*/) {
  return fail("outgoing requests are not available yet");
}

}  // namespace platform
