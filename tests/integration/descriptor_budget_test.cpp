// The service started as its unit would start it without a LimitNOFILE of its own: under a soft
// descriptor limit of 1,024 with a higher hard limit, raised only by the service itself.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>

#include "support/fake_server.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kCalls = 1100;
// The number of calls the service is expected to hold open at once; of 1,100 sent together, the
// other 1100 - 1024 = 76 should be turned away.
constexpr std::size_t kDeferredCap = 1024;

// Each entry of /proc/PID/fd is one open descriptor. With the error_code overloads nothing throws:
// a process that is gone gives 0, and an error midway ends the loop with the count so far.
std::size_t descriptorsOf(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

// The "Max open files" line of /proc/PID/limits: soft and hard.
std::string openFilesLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    // The label is 14 characters long, so substr leaves the columns, and >> skips the blanks that
    // pad them.
    std::istringstream fields(line.substr(14));
    std::string soft;
    std::string hard;
    fields >> soft >> hard;
    return soft.append(" ").append(hard);
  }
  return "";
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The testbed under `prlimit --nofile=SOFT:HARD`, its API pointed at `api`; ended on destruction.
class LimitedTestbed {
 public:
  // Starts the child and blocks until it has printed its first line or closed its output. A failed
  // spawn or an early exit leaves port() at 0, which the caller has to check.
  LimitedTestbed(rlim_t soft, rlim_t hard, const std::string& api, const std::string& tokenFile) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the dup2 below makes its standard
    // output a copy without that flag, so the child's own exit ends the stream.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {
        "prlimit", "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard), "--",
        QUILLMERE_TESTBED};
    // The child's environment is built from nothing, so variables of the test runner do not reach
    // it, apart from PATH and the sanitizer options copied below.
    std::vector<std::string> env = {"TESTBED_API=" + api, "TESTBED_TOKEN=1",
                                    "TOKEN_FILE=" + tokenFile};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      if (entry.starts_with("PATH=") || entry.starts_with("ASAN_OPTIONS=") ||
          entry.starts_with("TSAN_OPTIONS=") || entry.starts_with("UBSAN_OPTIONS=")) {
        env.emplace_back(entry);
      }
    }
    // argv and envp point into the strings of args and env, so neither vector may grow or change
    // from here until the spawn; a reallocation would move short strings and leave the pointers
    // dangling.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawnp(&prlimit_, "prlimit", &actions, nullptr, argv.data(), envp.data()) != 0) {
      // After a failed spawn the pid's value is unspecified; -1 tells the destructor there is no
      // child.
      prlimit_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // One JSON line once it serves: {"service":"http://127.0.0.1:P",...}
    std::string line;
    // The parent's copy of the write end is closed by now, so a child that dies without a line
    // yields end of file here rather than a read that waits forever.
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    constexpr std::string_view kKey = R"("service":"http://127.0.0.1:)";
    if (const auto at = line.find(kKey); at != std::string::npos) {
      // stoi stops at the first character that is no digit, so the rest of the JSON line after the
      // port does no harm.
      port_ = static_cast<std::uint16_t>(std::stoi(line.substr(at + kKey.size())));
    }
  }
  ~LimitedTestbed() {
    // kill with -1 would signal every process this user may signal, and with 0 the whole process
    // group.
    if (prlimit_ <= 0) return;
    ::kill(prlimit_, SIGKILL);  // prlimit execs the testbed: the same process
    ::waitpid(prlimit_, nullptr, 0);
  }
  LimitedTestbed(const LimitedTestbed&) = delete;
  LimitedTestbed& operator=(const LimitedTestbed&) = delete;
  LimitedTestbed(LimitedTestbed&&) = delete;
  LimitedTestbed& operator=(LimitedTestbed&&) = delete;

  [[nodiscard]] pid_t pid() const { return prlimit_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  pid_t prlimit_ = -1;
  std::uint16_t port_ = 0;
};

TEST(DescriptorBudget, ABurstUnderASoftLimitOf1024MeetsTheCapAndNeverAConnectFailure) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitized service takes longer than the upstream time limit to fill the cap";
#endif
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // The clients and the slow upstream live here: two descriptors per call on this side too.
  if (own.rlim_max < rlim_t{4} * kCalls) GTEST_SKIP() << "the hard limit is too low for the burst";
  const rlimit saved = own;
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  // The upstream holds every answer until the calls past the cap have had theirs, however slowly
  // a loaded machine brings the burst in (25 s at most, within the service's 30 s limit).
  std::mutex releaseMu;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> finishedEarly = 0;
  const auto finishEarly = [&] {
    // Counts the calls that ended without waiting for the upstream. The first 75 return here; the
    // 76th (1100 - 1024) opens the gate for the held answers.
    if (++finishedEarly < kCalls - static_cast<int>(kDeferredCap)) return;
    // Setting the flag under the mutex keeps a handler from testing it, finding it false and then
    // missing the notification.
    const std::lock_guard lock(releaseMu);
    release = true;
    released.notify_all();
  };
  // Declared after the mutex, condition variable and flag its handler uses, so it is destroyed
  // before them.
  testsupport::FakeServer api;
  const testsupport::FakeReply projects =
      testsupport::reply(200, R"([{"id":1,"name":"Alpha","status":"active"}])",
                         {{"Content-Type", "application/json"}});
  api.fallback([&](const testsupport::RecordedRequest&) {
    std::unique_lock lock(releaseMu);
    released.wait_for(lock, 25s, [&] { return release; });
    return projects;
  });
  testsupport::TempDir dir;
  LimitedTestbed service(1024, own.rlim_max, api.url(), dir.file("token.json"));
  ASSERT_NE(service.port(), 0) << "the testbed did not start";
  // Started at 1024 soft, the service must have raised its soft limit to the hard one by the time
  // it reports its port.
  EXPECT_EQ(openFilesLimits(service.pid()),
            std::to_string(own.rlim_max) + " " + std::to_string(own.rlim_max));
  const std::size_t idle = descriptorsOf(service.pid());

  const std::string call = testsupport::buildRequest(
      "POST", "/mcp",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"basecamp_list_projects","arguments":{}}})",
      "Content-Type: application/json\r\n");
  std::atomic<int> answered = 0;
  std::atomic<int> busy = 0;
  std::atomic<int> toolErrors = 0;
  // One slot per client, so the threads write without a lock; an empty slot means the call ended
  // in one of the two expected ways.
  std::vector<std::string> others(kCalls);
  {
    // Leaving this block joins the jthreads, so the counters and slots are final when they are
    // read below.
    std::vector<std::jthread> clients;
    clients.reserve(kCalls);
    for (auto& other : others) {
      clients.emplace_back([&] {
        testsupport::RawConnection conn(service.port());
        if (!conn.send(call)) {
          other = "could not send";
          finishEarly();
          return;
        }
        const auto reply = conn.readReply(false, 90s);
        if (!reply) {
          other = "no reply";
        } else if (reply->status == 503 && reply->body == "{\"error\":\"server busy\"}\n" &&
                   reply->header("retry-after") == "1") {
          ++busy;
          finishEarly();
        } else if (reply->status == 200 &&
                   reply->body.find(R"("isError":false)") != std::string::npos) {
          ++answered;
        } else if (reply->status == 200) {
          ++toolErrors;
          other = reply->body;
          finishEarly();
        } else {
          other = reply->statusLine + " " + reply->body;
          finishEarly();
        }
      });
    }
  }
  std::cout << "[ figures  ] " << kCalls << " calls under a soft limit of 1024: " << answered
            << " answered, " << busy << " busy (503), " << toolErrors << " tool errors\n";
  std::erase(others, std::string());
  EXPECT_THAT(others, ::testing::IsEmpty());
  EXPECT_EQ(toolErrors, 0);
  EXPECT_EQ(answered, static_cast<int>(kDeferredCap));
  EXPECT_EQ(busy, kCalls - static_cast<int>(kDeferredCap));
  // Every thread and connection of the burst is let go; the idle upstream connections and the
  // HTTP client's wake-up pair, made by the first call, may stay.
  constexpr std::size_t kKept = 8 + 2;
  EXPECT_TRUE(eventually([&] { return descriptorsOf(service.pid()) <= idle + kKept; }, 20s))
      << descriptorsOf(service.pid()) << " descriptors, " << idle << " before the burst";

  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
