#pragma once

// A plain TCP client for tests that need exact bytes on the wire: raw requests, trickled bytes,
// half-read replies.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

struct RawReply {
  int status = 0;
  std::string statusLine;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  [[nodiscard]] std::string header(const std::string& lowerName) const;
  [[nodiscard]] bool hasHeader(const std::string& lowerName) const;
};

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  RawConnection(RawConnection&&) = delete;
  RawConnection& operator=(RawConnection&&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  // Sends all bytes; false when the peer is gone.
  bool send(std::string_view data);
  // Reads one reply (Content-Length bodies, or to the end of the stream); nullopt on timeout or
  // a connection closed before a status line.
  std::optional<RawReply> readReply(bool headRequest = false,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until the peer closes; false when it stays open past the timeout.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();
  // Sends FIN: the peer sees the end of the request stream while this side can still read.
  void shutdownWrite();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// One request on a fresh connection.
std::optional<RawReply> request(std::uint16_t port, std::string_view raw, bool head = false);

// Builds "METHOD TARGET HTTP/1.1" with Host, optional extra header lines and a body.
std::string buildRequest(std::string_view method, std::string_view target,
                         std::string_view body = {}, std::string_view extraHeaders = {});

// Expects one reply with the status and Connection: close, then the connection's end with nothing
// served in between (a gtest assertion).
void expectOnlyReplyThenClose(RawConnection& c, int status);

}  // namespace testsupport
