#include "auth/token_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/unique_fd.hpp"

namespace auth {
namespace {

// std::strerror may share one buffer between threads; the category's message does not.
platform::Error osError(std::string_view op, const std::string& path, int code = errno) {
  return platform::Error{fmt::format("{} {}: {}", op, path, std::generic_category().message(code))};
}

platform::Result<std::string> readWholeFile(const std::string& path) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(osError("open", path));
  std::string content;
  std::array<char, 4096> chunk{};
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // A directory opens fine and fails here, with EISDIR.
      return std::unexpected(osError("read", path));
    }
    content.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return content;
}

// Creates dir and its missing parents with mode 0700; existing ones are left alone.
platform::Status makeDirectories(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(osError("mkdir", dir, ENOTDIR));
  }
  const std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeDirectories(dir.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(osError("mkdir", dir));
  }
  return {};
}

// Whatever sits at path (a link to another file, a leftover file of any mode or owner) is
// removed, and a fresh file of our own is created in its place with O_EXCL, which never opens
// an existing file or follows a link: no other file is ever written. A name re-created between
// the removal and the creation is removed again, a few times.
platform::Result<platform::UniqueFd> openFresh(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      // Linux answers EISDIR for a directory; it is never removed, so the save fails.
      if (errno == EISDIR) return std::unexpected(osError("open", path, EISDIR));
      return std::unexpected(osError("remove", path));
    }
    platform::UniqueFd fd(::open(path.c_str(), kFlags, 0600));
    if (fd) return fd;
    if (errno != EEXIST) return std::unexpected(osError("open", path));
  }
  return std::unexpected(osError("open", path, EEXIST));
}

platform::Status writeFileDurably(const std::string& path, const std::string& content) {
  auto fd = openFresh(path);
  if (!fd) return std::unexpected(fd.error());
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd->get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("write", path));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // On disk before the rename, so a crash never leaves the new name on an empty file.
  if (::fsync(fd->get()) != 0) return std::unexpected(osError("sync", path));
  if (fd->close() != 0) return std::unexpected(osError("close", path));
  return {};
}

void syncDirectory(const std::string& dir) {
  const platform::UniqueFd fd(
      ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());  // makes the rename itself durable; best effort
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
  const auto content = readWholeFile(app.cfg.TokenFile);
  if (!content) return std::unexpected(content.error());
  const std::unique_lock lock(app.mu);
  TokenState next = app.tok;
  if (auto st = platform::json::decodeText(*content, next); !st) return st;
  app.tok = std::move(next);
  return {};
}

platform::Status setToken(App& app, const TokenState& t) {
  {
    const std::unique_lock lock(app.mu);
    app.tok = t;
  }
  auto saved = saveToken(app);
  // The reason names paths and system errors only, never the record.
  if (!saved) {
    platform::logLine(fmt::format("could not save the token to {}: {}", app.cfg.TokenFile,
                                  saved.error().message));
  }
  return saved;
}

void loadStoredToken(App& app) {
  const std::string& path = app.cfg.TokenFile;
  struct stat st{};
  // A missing file is the normal state before the first connection.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return;
  if (auto loaded = loadToken(app); !loaded) {
    platform::logLine(
        fmt::format("could not read the token file {}: {}", path, loaded.error().message));
  }
}

platform::Status saveToken(App& app) {
  // Held across the whole save, so the file ends with the record current when the last save
  // began, never a mixture.
  const std::lock_guard saving(app.saveMu);
  std::string content;
  {
    const std::shared_lock lock(app.mu);
    content = encodeTokenFile(app.tok);
  }
  const std::string& path = app.cfg.TokenFile;
  const std::size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
  if (auto st = makeDirectories(dir); !st) return st;
  const std::string tmp = path + ".tmp";
  if (auto st = writeFileDurably(tmp, content); !st) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(osError("rename", tmp));
  syncDirectory(dir);
  return {};
}

}  // namespace auth
