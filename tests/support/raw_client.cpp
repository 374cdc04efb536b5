/*
 * Speaks HTTP/1.1 over a loopback socket and takes replies apart by hand. Received bytes enter
 * through fill(), which appends them to buffer_; readReply() cuts one reply off the front and
 * leaves any surplus there for the next call, so several replies on one connection can be read in
 * turn. Once eof_ is set it stays set: fill() then reads no more, though bytes already buffered
 * can still be parsed.
 */
#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/ascii.hpp"

namespace testsupport {

// The lookup is exact, so the name must be given in lower case. A missing header and an empty one
// both yield ""; hasHeader() tells them apart.
std::string RawReply::header(const std::string& lowerName) const {
  const auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

bool RawReply::hasHeader(const std::string& lowerName) const { return headers.contains(lowerName); }

RawConnection::RawConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect leaves fd_ at -1, which is what connected() tests.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 a second close() does nothing, so the destructor may follow an explicit call.
  fd_ = -1;
}

void RawConnection::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool RawConnection::send(std::string_view data) {
  while (!data.empty()) {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Less than a whole millisecond left counts as expired. A negative value must not reach poll(),
  // which would wait without limit.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    // A receive error, such as a reset by the peer, counts as the end of the stream too.
    eof_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<RawReply> RawConnection::readReply(bool headRequest,
                                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) {
      if (eof_ && !buffer_.empty() && buffer_.starts_with("HTTP/")) {
        end = buffer_.size();  // a reply without a blank line: headers only
        break;
      }
      return std::nullopt;
    }
  }
  RawReply reply;
  const std::string head = buffer_.substr(0, end);
  buffer_.erase(0, std::min(buffer_.size(), end + 4));
  std::size_t lineEnd = head.find("\r\n");
  reply.statusLine = head.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9, so the line needs at
  // least 12; with a shorter one status stays 0.
  if (reply.statusLine.size() >= 12) reply.status = std::stoi(reply.statusLine.substr(9, 3));
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = platform::ascii::lowered(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace(std::move(name), std::move(value));
  }
  // These replies carry no body even if they announce a Content-Length, so waiting for one would
  // run into the timeout.
  if (headRequest || reply.status == 100 || reply.status == 204 || reply.status == 304) {
    return reply;
  }
  if (reply.hasHeader("content-length")) {
    const std::size_t length = std::stoul(reply.header("content-length"));
    // The read that completed the head may have brought part or all of the body, so only the
    // missing bytes are waited for.
    while (buffer_.size() < length) {
      if (!fill(deadline)) return std::nullopt;
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
  } else {
    // Without a length the body is whatever arrives until fill() gives up; chunked framing would
    // stay in it undecoded.
    while (fill(deadline)) {
    }
    reply.body = std::move(buffer_);
    buffer_.clear();
  }
  return reply;
}

bool RawConnection::waitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    fill(deadline);
  }
  return true;
}

std::optional<RawReply> request(std::uint16_t port, std::string_view raw, bool head) {
  RawConnection c(port);
  if (!c.connected() || !c.send(raw)) return std::nullopt;
  return c.readReply(head);
}

std::string buildRequest(std::string_view method, std::string_view target, std::string_view body,
                         std::string_view extraHeaders) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // Extra headers go in verbatim, so each must end with its own CRLF.
  out.append(extraHeaders);
  // An empty POST still announces "Content-Length: 0".
  if (!body.empty() || method == "POST") {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

// The reply and then the connection's end, with nothing served in between.
void expectOnlyReplyThenClose(RawConnection& c, int status) {
  const auto reply = c.readReply();
  // ASSERT_TRUE returns from this function on failure, so the empty optional is not dereferenced
  // below.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, status);
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_FALSE(c.readReply(false, std::chrono::seconds(3))) << "a second reply was served";
}

}  // namespace testsupport
