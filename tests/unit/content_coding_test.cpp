/*
 * Checks the decoding of HTTP content codings: which names are accepted, how output is cut at a
 * limit, and which input counts as an error. Compressed input is made on the spot by gzipCompress,
 * then shortened, extended or damaged to reach the edge cases. Running into the limit or the end
 * of a truncated stream is no error, whereas corrupt data and unknown codings are.
 */
#include "platform/content_coding.hpp"

#include <cstddef>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_server.hpp"

namespace {

using platform::decodeContent;
using testsupport::gzipCompress;

// The non-ASCII letters show that bytes pass through unchanged; the first 10 bytes are plain
// ASCII, so the case cut at 10 does not split a character.
const std::string kText = R"([{"id":1,"name":"Ünïcode — project"},{"id":2,"name":"Beta"}])";

// The limit counts decoded bytes, so 300,000 letters cut at 100,000 give exactly that many. A gzip
// stream ends with an 8-byte checksum and length; without them the whole text still comes out. The
// first 10 bytes are the fixed header, which alone gives an empty body.
TEST(ContentCoding, UndoesEachCodingUpToTheLimit) {
  const std::string gz = gzipCompress(kText);
  const std::string big(300'000, 'a');
  const struct {
    const char* name;
    std::string codings;
    std::string encoded;
    std::size_t limit;
    std::string body;
  } cases[] = {
      {"no coding", "", kText, 1000, kText},
      {"identity", "identity", kText, 1000, kText},
      {"gzip", "gzip", gz, 1000, kText},
      {"letter case and blanks", " GZip ", gz, 1000, kText},
      {"x-gzip", "x-gzip", gz, 1000, kText},
      {"gzip beside identity", "identity, gzip", gz, 1000, kText},
      {"gzip twice", "gzip, gzip", gzipCompress(gz), 1000, kText},
      {"cut at the limit", "gzip", gz, 10, kText.substr(0, 10)},
      {"limit of zero", "gzip", gz, 0, ""},
      {"a large expansion cut at the limit", "gzip", gzipCompress(big), 100'000,
       big.substr(0, 100'000)},
      {"a large expansion within the limit", "gzip", gzipCompress(big), 1'000'000, big},
      {"a stream cut short gives what it holds", "gzip", gz.substr(0, gz.size() - 8), 1000, kText},
      {"only the header", "gzip", gz.substr(0, 10), 1000, ""},
      {"an empty body", "gzip", "", 1000, ""},
      {"bytes after the stream are ignored", "gzip", gz + "trailing", 1000, kText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decodeContent(c.codings, c.encoded, c.limit);
    EXPECT_EQ(decoded.body, c.body);
    // A body that was cut or incomplete must not report an error, so a caller cannot tell it from
    // a full one by this field.
    EXPECT_EQ(decoded.error, std::nullopt);
  }
}

TEST(ContentCoding, BytesThatAreNotTheCodingGiveTheDecodingError) {
  std::string corrupt = gzipCompress(kText);
  // Positions 12 and 13 lie beyond the 10-byte fixed header, so the stream is still recognized as
  // gzip and fails later. XOR with a nonzero value is sure to change each byte.
  corrupt[12] = static_cast<char>(corrupt[12] ^ 0x55);
  corrupt[13] = static_cast<char>(corrupt[13] ^ 0x33);
  const struct {
    const char* name;
    std::string codings;
    std::string encoded;
    std::string errorStart;
  } cases[] = {
      {"not gzip at all", "gzip", "hello, world", "Error while processing content unencoding: "},
      {"damaged blocks", "gzip", corrupt, "Error while processing content unencoding: "},
      {"an unknown coding", "compress", "hello", "Unrecognized content encoding type."},
      {"an unknown coding under gzip", "br, gzip", gzipCompress("x"),
       "Unrecognized content encoding type."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // If no error is given, "" takes its place and fails the prefix check below instead of reading
    // an empty optional.
    const std::string error = decodeContent(c.codings, c.encoded, 1000).error.value_or("");
    EXPECT_TRUE(error.starts_with(c.errorStart)) << error;
    EXPECT_GT(error.size(), c.errorStart.size()) << "the reason is missing";
  }
}

TEST(ContentCoding, TheEncodedLimitHoldsEveryStreamThatFitsTheDecodedOne) {
  // Random bytes do not compress: their gzip form is the longest a body of that size can be.
  std::string noise(1'000'000, '\0');
  // A fixed seed gives the same bytes on each run, so a failure can be repeated. Unsigned
  // arithmetic wraps around by definition, which the generator relies on.
  unsigned state = 12345;
  for (char& c : noise) {
    state = state * 1103515245 + 12345;
    // The low bits of such a generator repeat after short periods and could compress, so the byte
    // is taken from bit 16 up.
    c = static_cast<char>(state >> 16);
  }
  const std::string gz = gzipCompress(noise);
  EXPECT_GT(gz.size(), noise.size());
  EXPECT_GE(platform::encodedLimit(noise.size()), gz.size());
  // Cutting the encoded body at encodedLimit must lose nothing here: the full million bytes come
  // back.
  EXPECT_EQ(
      decodeContent("gzip", gz.substr(0, platform::encodedLimit(noise.size())), noise.size()).body,
      noise);
  // The largest size has no room for an allowance on top, so the result stays at the maximum
  // instead of wrapping to a small number.
  EXPECT_EQ(platform::encodedLimit(static_cast<std::size_t>(-1)), static_cast<std::size_t>(-1));
}

// An empty list counts as identity, and letter case and blanks do not matter, but one real coding
// anywhere in the list means the body needs decoding.
TEST(ContentCoding, OnlyIdentityLeavesTheBytesAlone) {
  EXPECT_TRUE(platform::isIdentityCoding(""));
  EXPECT_TRUE(platform::isIdentityCoding("identity"));
  EXPECT_TRUE(platform::isIdentityCoding(" Identity , identity"));
  EXPECT_FALSE(platform::isIdentityCoding("gzip"));
  EXPECT_FALSE(platform::isIdentityCoding("identity, gzip"));
  EXPECT_FALSE(platform::isIdentityCoding("br"));
}

}  // namespace
