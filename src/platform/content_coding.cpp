#include "platform/content_coding.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <zlib.h>

#include "platform/ascii.hpp"

namespace platform {
namespace {

using ascii::equalsIgnoringCase;

// The codings of a Content-Encoding value, in the order they were applied, without "identity".
std::vector<std::string_view> codingsOf(std::string_view value) {
  std::vector<std::string_view> codings;
  while (!value.empty()) {
    const auto comma = value.find(',');
    const auto coding = ascii::trimmed(value.substr(0, comma));
    if (!coding.empty() && !equalsIgnoringCase(coding, "identity")) codings.push_back(coding);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return codings;
}

bool isZlibCoding(std::string_view coding) {
  return equalsIgnoringCase(coding, "gzip") || equalsIgnoringCase(coding, "x-gzip") ||
         equalsIgnoringCase(coding, "deflate");
}

// libcurl's wording, which these errors had while it decoded the bodies itself.
std::string decodingError(const char* why) {
  return std::string("Error while processing content unencoding: ") +
         (why != nullptr ? why : "Unknown failure within decompression software.");
}

// One gzip or zlib stream (the header tells which), expanded up to `limit` bytes.
DecodedContent inflateStream(std::string_view in, std::size_t limit) {
  DecodedContent out;
  z_stream z{};
  // 32 + 15: either wrapper, detected from the header, and the largest window.
  if (inflateInit2(&z, 32 + 15) != Z_OK) {
    out.error = decodingError(z.msg);
    return out;
  }
  // zlib takes at most 4 GiB per call; answers are far smaller, but stay exact anyway.
  constexpr std::size_t kMaxChunk = std::numeric_limits<uInt>::max();
  // The first guess: text such as JSON commonly shrinks by 5 to 10 times; beyond 4 MiB the
  // body grows by doubling like any other.
  constexpr std::size_t kFirstGuess = 8;
  constexpr std::size_t kMinStep = std::size_t{64} * 1024;
  constexpr std::size_t kMaxGuess = std::size_t{4} * 1024 * 1024;
  std::size_t produced = 0;
  std::size_t consumed = 0;
  std::string& body = out.body;
  int result = Z_OK;
  while (produced < limit) {
    if (produced == body.size()) {
      const std::size_t guess =
          std::max({kMinStep, body.size() * 2, std::min(in.size() * kFirstGuess, kMaxGuess)});
      body.resize(std::min(limit, guess));
    }
    // zlib's interface is not const-correct; it only reads the input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + consumed));
    z.avail_in = static_cast<uInt>(std::min(in.size() - consumed, kMaxChunk));
    z.next_out = reinterpret_cast<Bytef*>(body.data() + produced);
    z.avail_out = static_cast<uInt>(std::min(body.size() - produced, kMaxChunk));
    const uInt inBefore = z.avail_in;
    const uInt outBefore = z.avail_out;
    result = inflate(&z, Z_NO_FLUSH);
    consumed += inBefore - z.avail_in;
    produced += outBefore - z.avail_out;
    if (result == Z_STREAM_END) break;
    if (result == Z_BUF_ERROR && consumed == in.size()) break;  // the stream was cut short
    if (result != Z_OK && result != Z_BUF_ERROR) {
      out.error = result == Z_MEM_ERROR ? "out of memory" : decodingError(z.msg);
      break;
    }
    if (result == Z_OK && consumed == in.size() && z.avail_out != 0) break;  // cut short
  }
  inflateEnd(&z);
  body.resize(produced);
  return out;
}

}  // namespace

bool isIdentityCoding(std::string_view codings) { return codingsOf(codings).empty(); }

std::size_t encodedLimit(std::size_t limit) {
  // Stored blocks add 5 bytes per 64 KiB; 1/1024 is ample, and 64 KiB holds any sane header.
  constexpr std::size_t kMargin = std::size_t{64} * 1024;
  const std::size_t extra = limit / 1024 + kMargin;
  return limit > std::numeric_limits<std::size_t>::max() - extra
             ? std::numeric_limits<std::size_t>::max()
             : limit + extra;
}

DecodedContent decodeContent(std::string_view codings, std::string encoded, std::size_t limit) {
  const auto list = codingsOf(codings);
  DecodedContent out{std::move(encoded), std::nullopt};
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (!isZlibCoding(*it)) {
      out.body.clear();
      out.error =
          "Unrecognized content encoding type. libcurl understands deflate, gzip content "
          "encodings.";
      return out;
    }
    // A coding below another one is still encoded: keep enough of it for the final limit.
    const bool last = it + 1 == list.rend();
    DecodedContent next = inflateStream(out.body, last ? limit : encodedLimit(limit));
    out.body = std::move(next.body);
    if (next.error) {
      out.error = std::move(next.error);
      return out;
    }
  }
  if (out.body.size() > limit) out.body.resize(limit);
  return out;
}

}  // namespace platform
