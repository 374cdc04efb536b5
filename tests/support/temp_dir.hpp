#pragma once

// A fresh directory under the system's temporary directory, removed with all it holds at the end.

#include <optional>
#include <string>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&&) = delete;
  TempDir& operator=(TempDir&&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // path() + "/" + name.
  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of a file; nullopt when it cannot be read.
[[nodiscard]] std::optional<std::string> readFile(const std::string& path);

// Writes content to path (created or truncated); throws when that fails.
void writeFile(const std::string& path, const std::string& content);

// The permission bits of path (07777 at most); 0 when it cannot be read.
[[nodiscard]] unsigned modeOf(const std::string& path);

}  // namespace testsupport
