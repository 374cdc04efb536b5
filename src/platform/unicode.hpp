#pragma once

#include <string>
#include <string_view>

namespace platform {

[[nodiscard]] std::string_view trimSpace(std::string_view s);
[[nodiscard]] std::string quote(std::string_view s);

}  // namespace platform
