#pragma once

#include <expected>
#include <string>
#include <utility>

namespace platform {

// An error travels up unchanged: its text is what the client finally reads.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// The failure value of an operation that gives nothing else.
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace platform
