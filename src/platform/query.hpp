#pragma once

// Percent-encoding of URLs: query parsing, form encoding, path escaping.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Decodes %XX escapes (and "+" as a space when plusAsSpace); nullopt when an escape is malformed.
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace);

// The first value under key in a raw query string, decoded; empty when there is none. Pairs are
// split at "&"; a pair holding ";" or a malformed escape is skipped.
[[nodiscard]] std::string queryValue(std::string_view rawQuery, std::string_view key);

// application/x-www-form-urlencoded: pairs sorted by key (bytewise), every byte other than ASCII
// letters, digits and - _ . ~ as %XX (upper-case hex), the space as "+".
[[nodiscard]] std::string formEncode(std::vector<std::pair<std::string, std::string>> pairs);

// A decoded URL path escaped for use in a Location header: bytes other than unreserved
// characters and $ & + , / : ; = @ become %XX.
[[nodiscard]] std::string pathEscape(std::string_view path);

}  // namespace platform
