#include "auth/token_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <fmt/format.h>

namespace auth {
namespace {

platform::Status osError(std::string_view op, const std::string& path) {
  return platform::fail(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

// Creates dir and its missing parents with mode 0700; existing ones are left alone.
platform::Status makeDirectories(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    errno = ENOTDIR;
    return osError("mkdir", dir);
  }
  const std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeDirectories(dir.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return osError("mkdir", dir);
  return {};
}

platform::Status writeFileDurably(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", path);
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = osError("write", path);
      ::close(fd);
      return err;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // On disk before the rename, so a crash never leaves the new name on an empty file.
  if (::fsync(fd) != 0) {
    auto err = osError("sync", path);
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return osError("close", path);
  return {};
}

void syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // makes the rename itself durable; best effort
  ::close(fd);
}

}  // namespace

std::string encodeTokenFile(const TokenState& t) {
  std::string out = "{\n  \"access_token\": ";
  platform::json::appendString(out, t.AccessToken);
  out += ",\n  \"refresh_token\": ";
  platform::json::appendString(out, t.RefreshToken);
  out += fmt::format(",\n  \"expires_at\": {},\n  \"account_id\": {},\n  \"account_name\": ",
                     t.ExpiresAt, t.AccountID);
  platform::json::appendString(out, t.AccountName);
  out += "\n}";
  return out;
}

platform::Status loadToken(App& app) {
  std::ifstream in(app.cfg.TokenFile, std::ios::binary);
  if (!in) return osError("open", app.cfg.TokenFile);
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return osError("read", app.cfg.TokenFile);
  const auto parsed = platform::json::parse(content.str());
  if (!parsed) return std::unexpected(parsed.error());
  std::unique_lock lock(app.mu);
  TokenState next = app.tok;
  if (auto st = platform::json::decode(*parsed, next); !st) return st;
  app.tok = std::move(next);
  return {};
}

void setToken(App& app, const TokenState& t) {
  {
    std::unique_lock lock(app.mu);
    app.tok = t;
  }
  (void)saveToken(app);
}

platform::Status saveToken(App& app) {
  // Held across the whole save, so the file ends with the record current when the last save
  // began, never a mixture.
  std::lock_guard saving(app.saveMu);
  std::string content;
  {
    std::shared_lock lock(app.mu);
    content = encodeTokenFile(app.tok);
  }
  const std::string& path = app.cfg.TokenFile;
  const std::size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
  if (auto st = makeDirectories(dir); !st) return st;
  const std::string tmp = path + ".tmp";
  if (auto st = writeFileDurably(tmp, content); !st) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return osError("rename", tmp);
  syncDirectory(dir);
  return {};
}

}  // namespace auth
