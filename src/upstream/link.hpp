#pragma once

// The next-page address in a Link response header.

#include <string>
#include <string_view>

namespace upstream {

// The URL of the first comma-separated piece that holds rel="next" (exactly so) and a "<" before
// its first ">": the text between them, white space at both ends removed. Empty text when no
// piece qualifies. Nothing else of the header syntax is read, so a comma inside a URL cuts it.
[[nodiscard]] std::string parseNext(std::string_view link);

}  // namespace upstream
