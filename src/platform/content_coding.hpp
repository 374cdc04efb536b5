#pragma once

// Undoing an answer's content codings (gzip) on the thread that asks for the body, so that a
// large compressed answer costs its own caller the time to expand it and no one else.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The Accept-Encoding value sent when the caller sets none: what decodeContent undoes.
inline constexpr std::string_view kAcceptedCodings = "gzip";

// True when the Content-Encoding value leaves the bytes as they are: empty, or only "identity".
[[nodiscard]] bool isIdentityCoding(std::string_view codings);

// The most encoded bytes worth reading for `limit` decoded ones. Deflate never grows data by
// more than a few bytes in 64 KiB, so a stream longer than this holds more than `limit` bytes;
// the margin also covers gzip's header fields.
[[nodiscard]] std::size_t encodedLimit(std::size_t limit);

struct DecodedContent {
  std::string body;
  // Set when the bytes are not what the coding says; body then holds what was decoded before.
  std::optional<std::string> error;
};

// Decodes `encoded` by a Content-Encoding value: a list of codings applied in order, undone last
// first, letter case ignored; "gzip", "x-gzip" and "deflate" (zlib-wrapped) are known, "identity"
// changes nothing. At most `limit` decoded bytes are kept and the rest is dropped, as if the body
// had been cut there. A stream that ends early gives what it holds, without an error; bytes after
// the end of a stream are ignored.
[[nodiscard]] DecodedContent decodeContent(std::string_view codings, std::string encoded,
                                           std::size_t limit);

}  // namespace platform
