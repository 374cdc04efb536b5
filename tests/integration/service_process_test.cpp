// The built service binary, run as an operator runs it: its arguments, its start-up log and its
// exit status.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app.hpp"
#include "auth/token_store.hpp"
#include "support/temp_dir.hpp"

namespace {

using testsupport::TempDir;
using testsupport::writeFile;

struct ProcessRun {
  std::string out;
  std::string err;
  int status = -1;  // exit status; -1 when it ended by a signal
};

// Runs the binary with args and exactly env, until it exits, or until stopWhen(stderr so far)
// holds and it is sent SIGTERM. A guard of 30 s ends a process that never gets there, so a
// broken build fails the test instead of hanging it.
ProcessRun runService(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::function<bool(const std::string&)>& stopWhen = nullptr) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(QUILLMERE_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(QUILLMERE_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ProcessRun run;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool stopped = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (!stopped && std::chrono::steady_clock::now() > guard) {
      ::kill(child, SIGKILL);
      stopped = true;
    }
    if (::poll(fds, 2, 100) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
    }
    if (!stopped && stopWhen && stopWhen(run.err)) {
      ::kill(child, SIGTERM);
      stopped = true;
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The log's lines without their "YYYY/MM/DD HH:MM:SS " prefix.
std::vector<std::string> logLines(const std::string& err) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    start = end + 1;
  }
  return lines;
}

TEST(ServiceProcess, AnswersVersionAndHelpWithoutServing) {
  // A port the process could not bind: had it tried, it would have failed with exit status 1.
  const std::vector<std::string> env{"PORT=1"};
  const struct {
    std::string arg;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"--version", 0, "quillmere " + std::string(version()) + "\n", ""},
      {"--help", 0, usage(), ""},
      {"--port=8080", 2, "", usage()},
      {"-h", 2, "", usage()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const ProcessRun run = runService({c.arg}, env);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(ServiceProcess, AnImpossiblePortEndsStartUpWithGosListenerText) {
  TempDir dir;
  for (const std::string port : {"70000", "65536", "-1"}) {
    SCOPED_TRACE(port);
    const ProcessRun run = runService({}, {"PORT=" + port, "TOKEN_FILE=" + dir.file("token.json")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> expected{
        "Quillmere listening on 127.0.0.1:" + port,
        "Health: http://127.0.0.1:3100/health",
        "listen tcp: address " + port + ": invalid port",
    };
    EXPECT_EQ(logLines(run.err), expected) << run.err;
  }
}

TEST(ServiceProcess, StartUpNamesATokenFileItCannotUseAndServesAnyway) {
  TempDir dir;
  const std::string corrupt = dir.file("corrupt.json");
  writeFile(corrupt, "{\"access_token\": \"at");
  const std::string good = dir.file("good.json");
  writeFile(good, auth::encodeTokenFile({"at", "rt", 1, 2, "N"}));
  const struct {
    const char* name;
    std::string tokenFile;
    std::vector<std::string> before;  // lines before the two start-up lines
  } cases[] = {
      {"truncated",
       corrupt,
       {"could not read the token file " + corrupt + ": unexpected end of JSON input"}},
      {"missing", dir.file("absent.json"), {}},
      {"good", good, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessRun run =
        runService({}, {"PORT=0", "TOKEN_FILE=" + c.tokenFile}, [](const std::string& err) {
          return err.find("Health: ") != std::string::npos && err.back() == '\n';
        });
    std::vector<std::string> expected = c.before;
    expected.emplace_back("Quillmere listening on 127.0.0.1:0");
    expected.emplace_back("Health: http://127.0.0.1:3100/health");
    EXPECT_EQ(logLines(run.err), expected) << run.err;
    EXPECT_EQ(run.status, -1);  // still serving until it was stopped
  }
}

}  // namespace
