// A burst of concurrent tool calls against an upstream that answers slowly: the service's peak
// resident memory, threads and descriptors during the burst, and how soon its descriptors come
// back to the idle figure afterwards.
//
// The slow upstream runs in a child process (this binary with --serve-fake MS), so that its
// sockets and threads are not counted; the service (RunningService) and the clients run here.
// Each client holds one socket and one thread of this process during the burst; the figures
// below subtract them.
//
// Flags: --calls=N (default 300), --delay-ms=N (upstream answer time, default 5000),
// --idle-wait-s=N (how long to wait for the descriptors to come back, default 100).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fmt/format.h>
#include <spawn.h>

#include "against_fake.hpp"
#include "app.hpp"
#include "support/fake_server.hpp"
#include "support/raw_client.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using benchsupport::statusFigure;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::int64_t kAccount = 777;

int serveFake(int delayMs) {
  testsupport::FakeServer fake;
  testsupport::FakeReply answer =
      testsupport::reply(200, R"([{"id":1,"name":"Alpha","status":"active"}])",
                         {{"Content-Type", "application/json"}});
  answer.Delay = std::chrono::milliseconds(delayMs);
  fake.fallback([answer](const testsupport::RecordedRequest&) { return answer; });
  std::cout << fake.url() << std::endl;
  char ignored[64];
  while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
  }
  return 0;
}

int openDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    --count;  // the directory's own descriptor
  }
  return count;
}

class FakeProcess {
 public:
  FakeProcess(const char* self, int delayMs) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::string arg0 = "burst_bench";
    std::string arg1 = "--serve-fake";
    std::string arg2 = std::to_string(delayMs);
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    if (posix_spawn(&pid_, self, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input_ = toChild[1];
    char c = 0;
    while (::read(fromChild[0], &c, 1) == 1 && c != '\n') url_ += c;
    ::close(fromChild[0]);
  }
  ~FakeProcess() {
    if (input_ >= 0) ::close(input_);  // the child ends when its input closes
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;
  FakeProcess(FakeProcess&&) = delete;
  FakeProcess& operator=(FakeProcess&&) = delete;

  [[nodiscard]] bool ready() const { return pid_ > 0 && !url_.empty(); }
  [[nodiscard]] const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string url_;
};

int run(const char* self, int calls, int delayMs, int idleWaitSeconds) {
  FakeProcess fake(self, delayMs);
  if (!fake.ready()) {
    std::cerr << "burst_bench: the fake process did not start\n";
    return 1;
  }
  testsupport::TempDir dir;
  testsupport::RunningService service(testsupport::defaultConfig(dir.path()),
                                      Origins{fake.url(), "http://127.0.0.1:1"});
  {
    const std::unique_lock lock(service.app().mu);
    service.app().tok = TokenState{"bench-token", "", 0, kAccount, "Bench"};
  }
  const std::string request = testsupport::buildRequest(
      "POST", "/mcp",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"basecamp_list_projects","arguments":{}}})",
      "Content-Type: application/json\r\n");
  const auto call = [&] {
    testsupport::RawConnection conn(service.port());
    if (!conn.send(request)) return false;
    const auto reply = conn.readReply(false, std::chrono::minutes(2));
    return reply && reply->status == 200 &&
           reply->body.find(R"("isError":false)") != std::string::npos;
  };
  // One call first: libcurl is loaded and the idle figures are those of a service in use.
  if (!call()) {
    std::cerr << "burst_bench: the warm-up call failed\n";
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int idleFds = openDescriptors();
  const std::int64_t idleThreads = statusFigure("Threads");
  const std::int64_t idleRss = statusFigure("VmRSS");
  testsupport::resetPeakResident();

  std::atomic<bool> sampling = true;
  std::atomic<int> maxFds = 0;
  std::atomic<std::int64_t> maxThreads = 0;
  std::thread sampler([&] {
    while (sampling.load()) {
      maxFds = std::max(maxFds.load(), openDescriptors());
      maxThreads = std::max(maxThreads.load(), statusFigure("Threads"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::atomic<int> failures = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> clients;
    clients.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) {
      clients.emplace_back([&] {
        if (!call()) ++failures;
      });
    }
  }
  const auto burstEnd = std::chrono::steady_clock::now();
  sampling = false;
  sampler.join();
  const std::int64_t peakRss = statusFigure("VmHWM");

  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int fdsAfterOneSecond = openDescriptors();
  double backSeconds = -1;
  while (std::chrono::steady_clock::now() - burstEnd < std::chrono::seconds(idleWaitSeconds)) {
    if (openDescriptors() <= idleFds) {
      backSeconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - burstEnd).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }

  std::cout << fmt::format(
      "{} concurrent basecamp_list_projects calls, upstream answering after {} ms: {} failed, "
      "{:.2f} s\n",
      calls, delayMs, failures.load(), std::chrono::duration<double>(burstEnd - start).count());
  std::cout << fmt::format("idle before: {:.1f} MiB RSS, {} threads, {} descriptors\n",
                           static_cast<double>(idleRss) / 1024.0, idleThreads, idleFds);
  std::cout << fmt::format(
      "peak during the burst: {:.1f} MiB RSS (VmHWM), {} threads and {} descriptors of the "
      "service (the {} clients' own subtracted)\n",
      static_cast<double>(peakRss) / 1024.0, maxThreads.load() - calls, maxFds.load() - calls,
      calls);
  std::cout << fmt::format("descriptors 1 s after the burst: {} ({:+} over idle)\n",
                           fdsAfterOneSecond, fdsAfterOneSecond - idleFds);
  if (backSeconds >= 0) {
    std::cout << fmt::format("descriptors back to the idle figure {:.1f} s after the burst\n",
                             backSeconds);
  } else {
    std::cout << fmt::format("descriptors not back to the idle figure within {} s: {}\n",
                             idleWaitSeconds, openDescriptors());
  }
  return failures.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--serve-fake") return serveFake(std::atoi(argv[2]));
  int calls = 300;
  int delayMs = 5000;
  int idleWait = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--calls=")) {
      calls = std::max(1, std::atoi(argv[i] + 8));
    } else if (arg.starts_with("--delay-ms=")) {
      delayMs = std::max(0, std::atoi(argv[i] + 11));
    } else if (arg.starts_with("--idle-wait-s=")) {
      idleWait = std::max(0, std::atoi(argv[i] + 14));
    } else {
      std::cerr << "burst_bench: unknown flag " << arg << "\n";
      return 2;
    }
  }
  return run(argv[0], calls, delayMs, idleWait);
}
