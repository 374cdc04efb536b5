// A 10-page walk of 100 realistic to-dos per page from the fake Basecamp, measured three ways:
// the walking thread's CPU time and the wall time per walk beside the fake's own handler time,
// and the walk's peak heap use beside the JSON bytes it read. Then the shared HTTP client under
// callers side by side: new connections per request, and normal calls' latency beside callers
// that fetch large gzip answers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>
#include <time.h>

#include "against_fake.hpp"
#include "app.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "support/fake_basecamp.hpp"
#include "tools/records.hpp"
#include "upstream/client.hpp"
#include "upstream/link.hpp"

// ---- Heap accounting --------------------------------------------------------------------------
// Every operator new made on a thread that asked to be tracked is counted until it is deleted,
// wherever that happens. libcurl's own buffers come from malloc and are not counted; they are a
// few fixed blocks, whatever the size of the answers.

namespace {

using benchsupport::serviceCPUNanos;
thread_local bool tracking = false;
std::atomic<std::int64_t> liveBytes = 0;
std::atomic<std::int64_t> peakBytes = 0;

// Sits before every block: 16 bytes keep the block aligned for any fundamental type.
struct alignas(16) BlockHeader {
  std::size_t size;
  bool tracked;
};

// Kept out of line: inlined into library code, the header arithmetic trips GCC's bounds checks.
[[gnu::noinline]] void* allocate(std::size_t size) {
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->size = size;
  header->tracked = tracking;
  if (tracking) {
    const auto now =
        liveBytes.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
    auto peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
  }
  return header + 1;
}

[[gnu::noinline]] void release(void* block) noexcept {
  if (block == nullptr) return;
  auto* header = static_cast<BlockHeader*>(block) - 1;
  if (header->tracked) liveBytes.fetch_sub(static_cast<std::int64_t>(header->size));
  std::free(header);
}

}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { release(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { release(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { release(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { release(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

// ---- The record the to-do reports decode ----------------------------------------------------

using tools::Todo;

namespace {

constexpr int kPages = 10;
constexpr std::size_t kPerPage = 100;

struct Bed {
  Bed() {
    testsupport::FakeBasecampOptions options;
    options.Token = "bench-token";
    options.PageSizes = {kPerPage};
    fake = std::make_unique<testsupport::FakeBasecamp>(options);
    const auto project = fake->addProject({});
    testsupport::TodolistSeed listSeed;
    listSeed.Name = "Landing page";
    const auto list = fake->addTodolist(project.TodosetID, listSeed);
    const testsupport::Person people[] = {
        {"Oskar Lindqvist",
         "o\u2022\u2022\u2022\u2022@\u2022\u2022\u2022\u2022\u2022.\u2022\u2022\u2022", "User"},
        {"Mina Haddad",
         "m\u2022\u2022\u2022\u2022@\u2022\u2022\u2022\u2022\u2022.\u2022\u2022\u2022", "User"},
        {"Priya Raman", "priya@harborlights.example", "Client"}};
    for (std::size_t i = 0; i < kPages * kPerPage; ++i) {
      testsupport::TodoSeed todo;
      todo.Content =
          fmt::format("Draft the \u201chero\u201d copy & pick photo #{} for the landing page", i);
      todo.Description = i % 3 == 0
                             ? "<div>Keep it under <strong>12 words</strong>; see the brief &amp; "
                               "the mood board.<br><br>Ask Mina first.</div>"
                             : "";
      todo.DueOn =
          i % 4 == 0 ? std::optional<std::string>() : fmt::format("2026-11-{:02d}", 1 + i % 28);
      todo.Assignees.push_back(people[i % 3]);
      if (i % 5 == 0) todo.Assignees.push_back(people[(i + 1) % 3]);
      todo.Creator = testsupport::Person{
          "Renata Okafor", "r\u2022\u2022\u2022\u2022@\u2022\u2022\u2022.\u2022\u2022", "User"};
      fake->addTodo(list, todo);
    }
    url = fmt::format("{}/{}/buckets/{}/todolists/{}/todos.json", fake->url(), fake->accountID(),
                      project.ID, list);
    Config cfg = readConfig([](const char*) { return std::nullopt; });
    cfg.TokenFile = std::filesystem::temp_directory_path() / "quillmere-bench-token.json";
    app = std::make_unique<App>(cfg, Origins{fake->url(), "http://127.0.0.1:1"});
    const std::unique_lock lock(app->mu);
    app->tok = TokenState{"bench-token", "", 0, fake->accountID(), "Bench"};
  }

  std::unique_ptr<testsupport::FakeBasecamp> fake;
  std::unique_ptr<App> app;
  std::string url;
};

Bed& bed() {
  static Bed b;
  return b;
}

void BM_TenPageTodoWalk(benchmark::State& state) {
  Bed& b = bed();
  const platform::Context ctx;
  std::int64_t cpuNanos = 0;
  std::int64_t wallNanos = 0;
  std::int64_t fakeNanos = 0;
  std::int64_t jsonBytes = 0;
  std::int64_t worstPeak = 0;
  std::int64_t worstRatioPeak = 0;
  std::int64_t worstRatioJSON = 1;
  for (auto _ : state) {
    const auto fakeBefore = b.fake->serviceTime();
    const auto bytesBefore = b.fake->bodyBytesServed();
    const std::int64_t base = liveBytes.load();
    peakBytes.store(base);
    const auto cpuStart = serviceCPUNanos();
    const auto wallStart = std::chrono::steady_clock::now();

    tracking = true;
    std::vector<Todo> todos;
    const auto walked = upstream::getAllAbsolute(*b.app, ctx, b.url, todos, kPages);
    tracking = false;

    wallNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - wallStart)
                     .count();
    cpuNanos += serviceCPUNanos() - cpuStart;
    fakeNanos += (b.fake->serviceTime() - fakeBefore).count();
    const auto bytes = static_cast<std::int64_t>(b.fake->bodyBytesServed() - bytesBefore);
    jsonBytes += bytes;
    const std::int64_t peak = peakBytes.load() - base;
    worstPeak = std::max(worstPeak, peak);
    if (peak * worstRatioJSON > worstRatioPeak * bytes) {
      worstRatioPeak = peak;
      worstRatioJSON = bytes;
    }
    if (!walked) {
      state.SkipWithError(walked.error().message.c_str());
      return;
    }
    if (todos.size() != kPages * kPerPage) {
      state.SkipWithError("the walk did not read 1000 to-dos");
      return;
    }
    benchmark::DoNotOptimize(todos.data());
  }
  const double walks =
      benchsupport::reportAgainstFake(state, "client_cpu_ms", cpuNanos, wallNanos, fakeNanos);
  state.counters["json_MB"] = static_cast<double>(jsonBytes) / walks / 1e6;
  state.counters["peak_MB"] = static_cast<double>(worstPeak) / 1e6;
  state.counters["peak_per_json"] =
      static_cast<double>(worstRatioPeak) / static_cast<double>(worstRatioJSON);
  state.SetBytesProcessed(jsonBytes);
}

BENCHMARK(BM_TenPageTodoWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ten bodies of the walk, fetched once.
std::vector<std::string> tenBodies(benchmark::State& state) {
  Bed& b = bed();
  std::vector<std::string> bodies;
  std::string url = b.url;
  while (!url.empty() && bodies.size() < kPages) {
    auto page = upstream::fetch(*b.app, {}, url, upstream::Fetch::kPage);
    if (!page) {
      state.SkipWithError(page.error().message.c_str());
      return {};
    }
    bodies.push_back(std::move(page->body));
    url = upstream::parseNext(page->link);
  }
  return bodies;
}

// Boost.JSON's tokenizer with a handler that does nothing: the floor of any reader built on it.
struct NothingHandler {
  using ec = boost::json::error_code;
  using sv = boost::json::string_view;
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  bool on_document_begin(ec& /*e*/) { return true; }
  bool on_document_end(ec& /*e*/) { return true; }
  bool on_array_begin(ec& /*e*/) { return true; }
  bool on_array_end(std::size_t /*n*/, ec& /*e*/) { return true; }
  bool on_object_begin(ec& /*e*/) { return true; }
  bool on_object_end(std::size_t /*n*/, ec& /*e*/) { return true; }
  bool on_string_part(sv /*s*/, std::size_t /*n*/, ec& /*e*/) { return true; }
  bool on_string(sv /*s*/, std::size_t /*n*/, ec& /*e*/) { return true; }
  bool on_key_part(sv /*s*/, std::size_t /*n*/, ec& /*e*/) { return true; }
  bool on_key(sv /*s*/, std::size_t /*n*/, ec& /*e*/) { return true; }
  bool on_number_part(sv /*s*/, ec& /*e*/) { return true; }
  bool on_int64(std::int64_t /*i*/, sv /*s*/, ec& /*e*/) { return true; }
  bool on_uint64(std::uint64_t /*u*/, sv /*s*/, ec& /*e*/) { return true; }
  bool on_double(double /*d*/, sv /*s*/, ec& /*e*/) { return true; }
  bool on_bool(bool /*b*/, ec& /*e*/) { return true; }
  bool on_null(ec& /*e*/) { return true; }
  bool on_comment_part(sv /*s*/, ec& /*e*/) { return true; }
  bool on_comment(sv /*s*/, ec& /*e*/) { return true; }
};

// Tokenizes each body whole, with the reader's own options; false when one fails.
bool tokenizeAll(const std::vector<std::string>& bodies) {
  boost::json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  for (const auto& body : bodies) {
    boost::json::basic_parser<NothingHandler> p(options);
    boost::json::error_code ec;
    p.write_some(false, body.data(), body.size(), ec);
    if (ec) return false;
  }
  return true;
}

// Decodes each body into to-dos as walks do; false when one fails.
bool decodeAll(const std::vector<std::string>& bodies, std::vector<Todo>& todos) {
  std::optional<platform::Error> elementError;
  for (const auto& body : bodies) {
    const auto st = platform::json::decodeEach<Todo>(
        body, [&](Todo&& t) { todos.push_back(std::move(t)); }, elementError);
    if (!st || elementError) return false;
  }
  return true;
}

// The share of the walk that is JSON work: the same ten bodies checked and decoded from memory
// straight into the records, as walks do.
void BM_TenPageTodoDecodeOnly(benchmark::State& state) {
  const std::vector<std::string> bodies = tenBodies(state);
  for (auto _ : state) {
    std::vector<Todo> todos;
    if (!decodeAll(bodies, todos)) state.SkipWithError("a page did not decode");
    benchmark::DoNotOptimize(todos.data());
  }
}

BENCHMARK(BM_TenPageTodoDecodeOnly)->Unit(benchmark::kMillisecond);

// The same through a document per element, the way walks decoded before, for comparison.
void BM_TenPageTodoDocumentDecodeOnly(benchmark::State& state) {
  const std::vector<std::string> bodies = tenBodies(state);
  for (auto _ : state) {
    std::vector<Todo> todos;
    for (const auto& body : bodies) {
      const auto st = platform::json::forEachElement(body, [&](platform::json::Value&& v) {
        return platform::json::decode(v, todos.emplace_back());
      });
      if (!st) state.SkipWithError(st.error().message.c_str());
    }
    benchmark::DoNotOptimize(todos.data());
  }
}

BENCHMARK(BM_TenPageTodoDocumentDecodeOnly)->Unit(benchmark::kMillisecond);

void BM_TenPageTodoTokenizeOnly(benchmark::State& state) {
  const std::vector<std::string> bodies = tenBodies(state);
  std::size_t bytes = 0;
  for (const auto& body : bodies) bytes += body.size();
  for (auto _ : state) {
    if (!tokenizeAll(bodies)) state.SkipWithError("a page did not tokenize");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

BENCHMARK(BM_TenPageTodoTokenizeOnly)->Unit(benchmark::kMillisecond);

// Decoding beside tokenizing, alternating on the same bodies so that both see the same machine:
// decode_per_tokenize is the decoder's CPU time as a multiple of the tokenizer's.
void BM_TenPageTodoDecodeAgainstTokenizer(benchmark::State& state) {
  const std::vector<std::string> bodies = tenBodies(state);
  std::int64_t tokenizeNanos = 0;
  std::int64_t decodeNanos = 0;
  for (auto _ : state) {
    auto start = benchsupport::threadCPUNanos();
    if (!tokenizeAll(bodies)) state.SkipWithError("a page did not tokenize");
    tokenizeNanos += benchsupport::threadCPUNanos() - start;
    std::vector<Todo> todos;
    start = benchsupport::threadCPUNanos();
    if (!decodeAll(bodies, todos)) state.SkipWithError("a page did not decode");
    decodeNanos += benchsupport::threadCPUNanos() - start;
    benchmark::DoNotOptimize(todos.data());
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["tokenize_cpu_ms"] = static_cast<double>(tokenizeNanos) / 1e6 / runs;
  state.counters["decode_cpu_ms"] = static_cast<double>(decodeNanos) / 1e6 / runs;
  state.counters["decode_per_tokenize"] =
      static_cast<double>(decodeNanos) / static_cast<double>(tokenizeNanos);
}

BENCHMARK(BM_TenPageTodoDecodeAgainstTokenizer)->Unit(benchmark::kMillisecond);

// A hostile upstream: pages near the 20 MiB cap full of empty records, five of them linked, or
// one longer page cut at the cap. A walk that keeps nothing must stay within a small multiple of
// the cap, whatever the number of records.
constexpr std::size_t kMiB = std::size_t{1} << 20;

void BM_HugeEmptyPages(benchmark::State& state, int pages, std::size_t pageBytes) {
  Bed& b = bed();
  const std::string path = fmt::format("/{}/huge-{}.json", b.fake->accountID(), pages);
  const std::string page = testsupport::emptyObjectsPage(pageBytes);
  b.fake->clearFaults();
  for (int n = 1; n <= pages; ++n) {
    testsupport::Fault f;
    f.Path = path;
    f.Page = n;
    testsupport::HeaderFields link;
    if (n < pages) {
      link = {{"Link", fmt::format("<{}{}?page={}>; rel=\"next\"", b.fake->url(), path, n + 1)}};
    }
    f.Reply = testsupport::reply(200, page, link);
    b.fake->inject(std::move(f));
  }
  const platform::Context ctx;
  std::int64_t cpuNanos = 0;
  std::int64_t worstPeak = 0;
  std::size_t records = 0;
  bool failed = false;
  for (auto _ : state) {
    const std::int64_t base = liveBytes.load();
    peakBytes.store(base);
    const auto cpuStart = serviceCPUNanos();
    tracking = true;
    records = 0;
    const auto walked = upstream::forEachRecord<tools::Project>(
        *b.app, ctx, b.fake->url() + path, 5, [&](tools::Project&&) { ++records; });
    tracking = false;
    cpuNanos += serviceCPUNanos() - cpuStart;
    worstPeak = std::max(worstPeak, peakBytes.load() - base);
    failed = !walked;
  }
  b.fake->clearFaults();
  state.counters["client_cpu_ms"] =
      static_cast<double>(cpuNanos) / 1e6 / static_cast<double>(state.iterations());
  state.counters["peak_MiB"] = static_cast<double>(worstPeak) / static_cast<double>(kMiB);
  state.counters["peak_per_cap"] =
      static_cast<double>(worstPeak) / static_cast<double>(upstream::kPageBodyLimit);
  state.counters["records"] = static_cast<double>(records);
  state.counters["failed"] = failed ? 1 : 0;
}

BENCHMARK_CAPTURE(BM_HugeEmptyPages, five_pages_of_18MiB, 5, 18 * kMiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_HugeEmptyPages, one_page_cut_at_20MiB, 1, 24 * kMiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// Callers side by side, each sending requests one after another through one shared client, to an
// upstream that answers after 5 ms, as a near one would: new connections per request, and the
// transfer thread's CPU per request (each new connection costs it; TLS would cost far more).
void BM_CallersSideBySide(benchmark::State& state) {
  const auto callers = static_cast<int>(state.range(0));
  constexpr int kEach = 20;
  testsupport::FakeServer upstream;
  testsupport::FakeReply answer = testsupport::reply(200, R"([{"id":1}])");
  answer.Delay = std::chrono::milliseconds(5);
  upstream.route("GET", "/p", answer);
  platform::HttpClient client("Quillmere-Bench (bench@example.com)");
  platform::HttpRequest request;
  request.url = upstream.url() + "/p";
  std::int64_t requests = 0;
  std::int64_t transferNanos = 0;
  std::atomic<int> failures = 0;
  const std::size_t connectionsBefore = upstream.connectionCount();
  for (auto _ : state) {
    const auto cpuStart = benchsupport::transferThreadCPUNanos();
    {
      std::vector<std::jthread> threads;
      for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&] {
          for (int i = 0; i < kEach; ++i) {
            if (!client.send(request, {})) ++failures;
          }
        });
      }
    }
    transferNanos += benchsupport::transferThreadCPUNanos() - cpuStart;
    requests += static_cast<std::int64_t>(callers) * kEach;
  }
  if (failures > 0) state.SkipWithError("a request failed");
  const auto made = static_cast<double>(upstream.connectionCount() - connectionsBefore);
  state.counters["new_conns_per_request"] = made / static_cast<double>(requests);
  state.counters["transfer_cpu_us_per_request"] =
      static_cast<double>(transferNanos) / 1e3 / static_cast<double>(requests);
}

BENCHMARK(BM_CallersSideBySide)
    ->Arg(1)
    ->Arg(8)
    ->Arg(16)
    ->Arg(50)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Eight normal callers (a small answer after 5 ms) beside `gzip callers` that fetch a 20 MiB
// answer gzip shrank a thousandfold, for two seconds: the normal calls' latency percentiles.
void BM_NormalCallsBesideGzip(benchmark::State& state) {
  const auto gzipCallers = static_cast<int>(state.range(0));
  constexpr int kNormalCallers = 8;
  testsupport::FakeServer upstream;
  testsupport::FakeReply small = testsupport::reply(200, R"([{"id":1}])");
  small.Delay = std::chrono::milliseconds(5);
  upstream.route("GET", "/small", small);
  std::string text = "[";
  while (text.size() < platform::kBodyLimit - 64) text += R"({"id":1,"name":"same"},)";
  text.back() = ']';
  upstream.route(
      "GET", "/big",
      testsupport::reply(200, testsupport::gzipCompress(text), {{"Content-Encoding", "gzip"}}));
  platform::HttpClient client("Quillmere-Bench (bench@example.com)");
  std::vector<double> latencies;
  std::mutex latenciesMu;
  std::atomic<int> failures = 0;
  for (auto _ : state) {
    std::atomic<bool> stop = false;
    {
      std::vector<std::jthread> threads;
      for (int g = 0; g < gzipCallers; ++g) {
        threads.emplace_back([&] {
          platform::HttpRequest big;
          big.url = upstream.url() + "/big";
          while (!stop) {
            const auto r = client.send(big, {});
            if (!r || r->body.size() != text.size()) ++failures;
          }
        });
      }
      for (int n = 0; n < kNormalCallers; ++n) {
        threads.emplace_back([&] {
          platform::HttpRequest normal;
          normal.url = upstream.url() + "/small";
          std::vector<double> mine;
          while (!stop) {
            const auto start = std::chrono::steady_clock::now();
            if (!client.send(normal, {})) ++failures;
            mine.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
          }
          const std::lock_guard lock(latenciesMu);
          latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
      stop = true;
    }
  }
  if (failures > 0 || latencies.empty()) {
    state.SkipWithError("a request failed");
    return;
  }
  std::ranges::sort(latencies);
  const auto at = [&](double share) {
    return latencies[std::min(
        latencies.size() - 1,
        static_cast<std::size_t>(share * static_cast<double>(latencies.size())))];
  };
  state.counters["normal_calls"] = static_cast<double>(latencies.size());
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

BENCHMARK(BM_NormalCallsBesideGzip)
    ->Arg(0)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
