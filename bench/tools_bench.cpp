// The two heaviest tools against a large project on the fake Basecamp: 10 to-do lists of 500
// to-dos each over geared pages, 250 message-board posts and 250 timeline events, records as
// large as Basecamp's. Two measurements:
//
// 1. In process (Google Benchmark): basecamp_get_open_todos and basecamp_project_status called
//    through callTool; the calling thread's CPU time (the service's own work: requests, JSON,
//    filtering, the report) and the wall time, beside the fake's time computing its answers.
// 2. Memory (run first, before anything is seeded in this process): the fake runs in a child
//    process (this binary with --serve-fake), the real service (RunningService) in this one; 16
//    clients call basecamp_project_status at once over /mcp, and the peak resident set (VmHWM,
//    reset just before) is reported beside the resident set before the load.
//
// Flags of its own: --memory-only, --no-memory, --rounds=N (memory rounds, default 3); the rest
// go to Google Benchmark.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <time.h>

#include "against_fake.hpp"
#include "app.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "support/fake_basecamp.hpp"
#include "support/raw_client.hpp"
#include "support/relative_dates.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tools/dispatch.hpp"

extern char** environ;

namespace {

using benchsupport::serviceCPUNanos;
using benchsupport::statusFigure;
using testsupport::localDay;
using testsupport::stampIn;

constexpr std::string_view kToken = "bench-token";
constexpr int kLists = 10;
constexpr int kTodosPerList = 500;
constexpr int kMessages = 250;
constexpr int kEvents = 250;
constexpr int kConcurrentCalls = 16;
constexpr double kMiB = 1024.0 * 1024.0;

// ---- The large project ------------------------------------------------------------------------

std::string redacted(char initial) {
  return fmt::format("{}\u2022\u2022\u2022\u2022@\u2022\u2022\u2022\u2022\u2022.\u2022\u2022\u2022",
                     initial);
}

// Seeds the project and gives its ID.
std::int64_t seedLargeProject(testsupport::FakeBasecamp& fake) {
  const testsupport::Person people[] = {
      {"Renata Okafor", redacted('r'), "User"},
      {"Oskar Lindqvist", redacted('o'), "User"},
      {"Tomasz Wierzba", "tomasz@kestrel.example", "User"},
      {"Ines Vallejo", redacted('i'), "User"},
      {"Dara Whitcombe", "dara@harborlights.example", "Client"},
  };
  testsupport::ProjectSeed projectSeed;
  projectSeed.Name = "Harbor Lights \u2014 Spring Campaign";
  projectSeed.Description = "<div>Spring campaign for <strong>Harbor Lights</strong>.</div>";
  const auto project = fake.addProject(projectSeed);

  for (int l = 0; l < kLists; ++l) {
    testsupport::TodolistSeed listSeed;
    listSeed.Name = fmt::format("Workstream {} \u2014 landing page & print", l + 1);
    listSeed.Description =
        "<div>Everything that has to happen before <strong>go-live</strong>.<br><br>Ask "
        "Renata &amp; Oskar first.</div>";
    const auto list = fake.addTodolist(project.TodosetID, listSeed);
    for (int i = 0; i < kTodosPerList; ++i) {
      const int n = l * kTodosPerList + i;
      testsupport::TodoSeed todo;
      todo.Content = fmt::format(
          "Confirm \u201cfinal\u201d copy & pricing for block #{} with Harbor Lights", n);
      todo.Description = n % 3 == 0 ? "<div>Keep it under <strong>12 words</strong>; see the "
                                      "brief &amp; the mood board.<br><br><ul><li>hero</li>"
                                      "<li>sub-hero</li></ul></div>"
                                    : "";
      // A quarter undated; the rest spread from 60 days ago to 60 days ahead.
      if (n % 4 != 0) todo.DueOn = localDay(n % 121 - 60);
      todo.Assignees.push_back(people[n % 5]);
      if (n % 3 == 0) todo.Assignees.push_back(people[(n + 2) % 5]);
      todo.Creator = people[0];
      todo.Completed = n % 20 == 0;
      fake.addTodo(list, todo);
    }
  }

  std::string attachment;
  for (int i = 0; i < 3; ++i) {
    attachment += fmt::format(
        "<bc-attachment sgid=\"BAh7CEkiCGdpZAY6BkVUSSIrZ2lkOi8vYmMzL0F0dGFjaG1lbnQvMT{}\" "
        "content-type=\"image/jpeg\" url=\"https://storage.3.basecamp.com/310487265/blobs/"
        "8f1c{}/download/harbour-{}.jpg\" filename=\"harbour-{}.jpg\" filesize=\"482113\" "
        "width=\"2048\" height=\"1365\" presentation=\"gallery\"><figure><img srcset=\"a 1x, "
        "b 2x\"><figcaption>Harbour shoot, frame {}</figcaption></figure></bc-attachment>",
        i, i, i, i, i);
  }
  for (int i = 0; i < kMessages; ++i) {
    testsupport::MessageSeed m;
    m.Subject = fmt::format("Weekly update #{} \u2014 pricing & timeline", i);
    m.Content =
        "<div>Hi all,<br><br>Plan v2 is in Docs &amp; Files. Short version:<ul><li>Site "
        "goes live 2 Dec</li><li>Print run the week before</li></ul>" +
        attachment + "</div>";
    m.Creator = people[i % 5];
    m.CreatedAt = stampIn(-static_cast<std::int64_t>(i) * 3 * 3600);
    fake.addMessage(project.MessageBoardID, m);
  }

  for (int i = 0; i < kEvents; ++i) {
    testsupport::EventSeed e;
    e.Kind = i % 2 == 0 ? "todo_completed" : "comment_created";
    e.Title = i % 2 == 0
                  ? "On \u201cLanding page\u201d, Renata O. checked off a to-do"
                  : "Tomasz W. commented on \u201cLaunch plan v2 \u2014 pricing & timeline\u201d";
    e.SummaryExcerpt = i % 7 == 0 ? std::optional<std::string>()
                                  : fmt::format(
                                        "Dates look fine, but the teaser #{} clashes "
                                        "with the newsletter &amp; the podcast drop\u2026",
                                        i);
    e.Creator = people[i % 5];
    // One every 4 hours: the last 7 days hold 42 of them.
    e.CreatedAt = stampIn(-static_cast<std::int64_t>(i) * 4 * 3600);
    fake.addEvent(project.ID, e);
  }
  return project.ID;
}

testsupport::FakeBasecampOptions fakeOptions() {
  testsupport::FakeBasecampOptions options;
  options.Token = std::string(kToken);
  return options;
}

platform::json::Map argsFor(std::int64_t project) {
  platform::json::Map m;
  m.emplace();
  (*m)["project_id"] = platform::json::Value(project);
  return m;
}

// ---- 1. CPU and wall time per call ------------------------------------------------------------

struct Bed {
  Bed() : fake(fakeOptions()) {
    project = seedLargeProject(fake);
    // Counted as they arrive: FakeServer::requests() copies every request recorded so far.
    fake.onRequest([count = requests](const testsupport::RecordedRequest&) { ++*count; });
    Config cfg = testsupport::defaultConfig(dir.path());
    app = std::make_unique<App>(cfg, Origins{fake.url(), "http://127.0.0.1:1"});
    const std::unique_lock lock(app->mu);
    app->tok = TokenState{std::string(kToken), "", 0, fake.accountID(), "Bench"};
  }

  testsupport::TempDir dir;
  testsupport::FakeBasecamp fake;
  std::unique_ptr<App> app;
  std::int64_t project = 0;
  std::shared_ptr<std::atomic<std::size_t>> requests =
      std::make_shared<std::atomic<std::size_t>>(0);
};

Bed& bed() {
  static Bed b;
  return b;
}

void BM_Tool(benchmark::State& state, const char* tool) {
  Bed& b = bed();
  const platform::Context ctx;
  const auto args = argsFor(b.project);
  std::int64_t cpuNanos = 0;
  std::int64_t wallNanos = 0;
  std::int64_t fakeNanos = 0;
  std::size_t requests = 0;
  std::size_t jsonBytes = 0;
  std::size_t reportBytes = 0;
  for (auto _ : state) {
    const auto fakeBefore = b.fake.serviceTime();
    const auto bytesBefore = b.fake.bodyBytesServed();
    const auto requestsBefore = b.requests->load();
    const auto cpuStart = serviceCPUNanos();
    const auto wallStart = std::chrono::steady_clock::now();

    const auto report = tools::callTool(*b.app, ctx, tool, args);

    wallNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - wallStart)
                     .count();
    cpuNanos += serviceCPUNanos() - cpuStart;
    fakeNanos += (b.fake.serviceTime() - fakeBefore).count();
    jsonBytes += b.fake.bodyBytesServed() - bytesBefore;
    requests += b.requests->load() - requestsBefore;
    if (!report) {
      state.SkipWithError(report.error().message.c_str());
      return;
    }
    reportBytes = report->size();
    benchmark::DoNotOptimize(report->data());
  }
  const double calls =
      benchsupport::reportAgainstFake(state, "service_cpu_ms", cpuNanos, wallNanos, fakeNanos);
  state.counters["requests"] = static_cast<double>(requests) / calls;
  state.counters["json_MB"] = static_cast<double>(jsonBytes) / calls / 1e6;
  state.counters["report_KB"] = static_cast<double>(reportBytes) / 1e3;
}

BENCHMARK_CAPTURE(BM_Tool, open_todos, "basecamp_get_open_todos")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Tool, project_status, "basecamp_project_status")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- 2. Resident memory under 16 concurrent status calls ---------------------------------------

// The fake alone, for the memory run: prints "<url> <project> <account>" and serves until its
// standard input closes.
int serveFake() {
  testsupport::FakeBasecamp fake(fakeOptions());
  const std::int64_t project = seedLargeProject(fake);
  std::cout << fake.url() << ' ' << project << ' ' << fake.accountID() << std::endl;
  char ignored[64];
  while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
  }
  return 0;
}

// A kB figure of /proc/self/status ("VmHWM", "VmRSS"), in bytes.
std::int64_t statusBytes(std::string_view key) { return statusFigure(key) * 1024; }

class FakeProcess {
 public:
  explicit FakeProcess(const char* self) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    char arg0[] = "tools_bench";
    char arg1[] = "--serve-fake";
    char* argv[] = {arg0, arg1, nullptr};
    if (posix_spawn(&pid_, self, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input_ = toChild[1];
    std::string line;
    char c = 0;
    while (::read(fromChild[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fromChild[0]);
    char url[128] = {};
    long long project = 0;
    long long account = 0;
    if (std::sscanf(line.c_str(), "%127s %lld %lld", url, &project, &account) == 3) {
      url_ = url;
      project_ = project;
      account_ = account;
    }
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
  [[nodiscard]] std::int64_t project() const { return project_; }
  [[nodiscard]] std::int64_t account() const { return account_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string url_;
  std::int64_t project_ = 0;
  std::int64_t account_ = 0;
};

int concurrentStatusMemory(const char* self, int rounds) {
  FakeProcess fake(self);
  if (!fake.ready()) {
    std::cerr << "tools_bench: the fake process did not start\n";
    return 1;
  }
  testsupport::TempDir dir;
  testsupport::RunningService service(testsupport::defaultConfig(dir.path()),
                                      Origins{fake.url(), "http://127.0.0.1:1"});
  {
    const std::unique_lock lock(service.app().mu);
    service.app().tok = TokenState{std::string(kToken), "", 0, fake.account(), "Bench"};
  }
  const std::string request = testsupport::buildRequest(
      "POST", "/mcp",
      fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
                  R"({{"name":"basecamp_project_status","arguments":{{"project_id":{}}}}}}})",
                  fake.project()),
      "Content-Type: application/json\r\n");

  // One call first, so that libcurl and the connection pool are set up before measuring.
  {
    testsupport::RawConnection conn(service.port());
    conn.send(request);
    const auto reply = conn.readReply(false, std::chrono::minutes(2));
    if (!reply || reply->body.find(R"("isError":false)") == std::string::npos) {
      std::cerr << "tools_bench: the warm-up status call failed: "
                << (reply ? reply->body : "no reply") << "\n";
      return 1;
    }
  }

  const std::int64_t before = statusBytes("VmRSS");
  if (!testsupport::resetPeakResident())
    std::cerr << "tools_bench: cannot reset VmHWM; the peak includes start-up\n";
  std::int64_t worstPeak = 0;
  double worstSeconds = 0;
  for (int round = 0; round < rounds; ++round) {
    std::atomic<int> failures = 0;
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kConcurrentCalls; ++i) {
      clients.emplace_back([&] {
        testsupport::RawConnection conn(service.port());
        if (!conn.send(request)) {
          ++failures;
          return;
        }
        const auto reply = conn.readReply(false, std::chrono::minutes(5));
        if (!reply || reply->status != 200 ||
            reply->body.find(R"("isError":false)") == std::string::npos) {
          ++failures;
        }
      });
    }
    for (auto& t : clients) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    worstSeconds = std::max(worstSeconds, seconds);
    worstPeak = std::max(worstPeak, statusBytes("VmHWM"));
    std::cout << fmt::format("round {}: {} concurrent status calls in {:.2f} s, {} failed\n",
                             round + 1, kConcurrentCalls, seconds, failures.load());
    if (failures.load() > 0) return 1;
  }
  const double peakMiB = static_cast<double>(worstPeak) / kMiB;
  std::cout << fmt::format(
      "resident before the load: {:.1f} MiB; peak (VmHWM) under {} concurrent "
      "basecamp_project_status calls: {:.1f} MiB (target < 64 MiB: {}); slowest round {:.2f} s\n",
      static_cast<double>(before) / kMiB, kConcurrentCalls, peakMiB,
      peakMiB < 64.0 ? "met" : "missed", worstSeconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--serve-fake") return serveFake();
  bool memory = true;
  bool benchmarks = true;
  int rounds = 3;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--memory-only") {
      benchmarks = false;
    } else if (arg == "--no-memory") {
      memory = false;
    } else if (arg.starts_with("--rounds=")) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      rest.push_back(argv[i]);
    }
  }
  // The memory run goes first: the in-process fake of the benchmarks would count towards it.
  if (memory) {
    if (const int status = concurrentStatusMemory("/proc/self/exe", rounds); status != 0) {
      return status;
    }
  }
  if (!benchmarks) return 0;
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
