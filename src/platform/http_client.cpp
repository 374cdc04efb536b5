#include "platform/http_client.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/content_coding.hpp"
#include "platform/curl_library.hpp"
#include "platform/escape.hpp"
#include "platform/http_status.hpp"
#include "platform/url.hpp"

namespace platform {
namespace {

using curl::api;
using curl::EasyHandle;
using curl::HeaderList;
using curl::MultiHandle;
using curl::ShareHandle;

// The same bound browsers and Go's client use.
constexpr long kMaxRedirects = 10;
// Connections kept open for reuse once their transfers are done, across all threads and hosts,
// and easy handles kept for the next requests; everything beyond is closed as soon as its
// request is done. Connections in use are kept besides, up to kMaxConnectionsKept, so that calls
// running side by side reuse them rather than pay a handshake each.
constexpr std::size_t kMaxIdleConnections = 8;
constexpr std::size_t kMaxConnectionsKept = 64;
constexpr std::size_t kIdleHandles = 8;
constexpr long kMaxIdleSeconds = 90;
// Upper bound of one wait inside a transfer; cancellation wakes it at once anyway.
constexpr int kPollMillis = 1000;

// curl's cache counts connections in use as well as idle ones, and when a transfer ends over
// the size it closes the oldest idle one. Sized to the transfers under way, the cache keeps each
// running transfer's connection and kMaxIdleConnections idle ones; the transfer whose connection
// is being handed back is still among the running, hence the one less. Transfers that end in the
// same round can leave a few more idle; see Impl::run.
long connectionCacheSize(std::size_t transfers) {
  const std::size_t inUse = std::min(transfers, kMaxConnectionsKept);
  return static_cast<long>(kMaxIdleConnections + inUse - (inUse > 0 ? 1 : 0));
}

using ascii::equalsIgnoringCase;

// Header lines and curl's error text arrive with their line ends.
std::string_view trimBlanks(std::string_view s) { return ascii::trimmed(s, " \t\r\n"); }

// A value may not end its line early or smuggle in another header.
bool isHeaderValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// "Get", "Post": the operation word that starts every error text of this client.
std::string operationWord(std::string_view method) {
  std::string word(method.empty() ? "GET" : method);
  for (std::size_t i = 1; i < word.size(); ++i) word[i] = ascii::lower(word[i]);
  return word;
}

std::string formatLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

// curl's message with the measured time cut out (" after 12 ms"), so the same failure always
// reads the same, and with the system's reason for a refused or unreachable connection.
std::string transportMessage(CURLcode code, const char* errorBuffer, long osErrno) {
  std::string text(trimBlanks(errorBuffer));
  if (text.empty()) text = api().easy_strerror(code);
  if (const auto at = text.find(" after "); at != std::string::npos) {
    auto end = at + 7;
    while (end < text.size() && ascii::isDigit(text[end])) ++end;
    if (end > at + 7 && text.compare(end, 3, " ms") == 0) text.erase(at, end + 3 - at);
  }
  // curl 8 rephrased two texts that reach tool output; they keep the one wording of curl 7.
  constexpr std::string_view kGeneric = ": Couldn't connect to server";
  constexpr std::string_view kGeneric8 = ": Could not connect to server";
  if (text.ends_with(kGeneric8))
    text.replace(text.size() - kGeneric8.size(), kGeneric8.size(), kGeneric);
  constexpr std::string_view kCut8 = "end of response with ";
  constexpr std::string_view kCut8End = " bytes missing";
  if (code == CURLE_PARTIAL_FILE && text.starts_with(kCut8) && text.ends_with(kCut8End)) {
    const auto count =
        std::string_view(text).substr(kCut8.size(), text.size() - kCut8.size() - kCut8End.size());
    if (!count.empty() && std::ranges::all_of(count, ascii::isDigit)) {
      text = fmt::format("transfer closed with {} bytes remaining to read", count);
    }
  }
  if (code == CURLE_COULDNT_CONNECT && osErrno != 0 && text.ends_with(kGeneric)) {
    text.resize(text.size() - kGeneric.size());
    text += ": " + std::error_code(static_cast<int>(osErrno), std::generic_category()).message();
  }
  return text;
}

// The state of one transfer, filled by curl's callbacks on the sending thread.
struct Transfer {
  explicit Transfer(const HttpRequest& r) : request(r) {}

  const HttpRequest& request;
  // Of the response whose head is being read; a new status line (redirect, 1xx) starts over.
  long status = 0;
  std::string reason;
  bool hasReason = false;  // the status line carries a phrase, perhaps an empty one
  std::string link;
  std::string contentEncoding;    // every Content-Encoding value, joined by commas
  std::size_t contentLength = 0;  // announced by the head; 0 when unknown
  bool hasLink = false;
  bool hasLocation = false;
  bool headEnded = false;
  // The head of the response that will be answered (not one that is being redirected) is in.
  bool finalHeadArrived = false;
  std::string body;
  bool capped = false;
  bool outOfMemory = false;
};

void startResponse(Transfer& t, std::string_view statusLine) {
  t.status = 0;
  t.reason.clear();
  t.link.clear();
  t.contentEncoding.clear();
  t.contentLength = 0;
  t.hasLink = false;
  t.hasLocation = false;
  t.headEnded = false;
  t.finalHeadArrived = false;
  t.body.clear();
  t.capped = false;
  t.hasReason = false;
  // "HTTP/1.1 404 Not Found", "HTTP/1.1 404 " (an empty phrase), "HTTP/1.1 404", "HTTP/2 200 "
  const auto space = statusLine.find(' ');
  if (space == std::string_view::npos) return;
  const auto version = statusLine.substr(0, space);
  auto rest = statusLine.substr(space + 1);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  std::size_t digits = 0;
  while (digits < rest.size() && digits < 3 && ascii::isDigit(rest[digits])) {
    t.status = t.status * 10 + (rest[digits] - '0');
    ++digits;
  }
  // Only HTTP/1 carries a phrase; curl writes later versions' lines itself, with a blank after
  // the code. Whatever follows the code's blank is the phrase, even when it is empty.
  if (version.starts_with("HTTP/1.") && digits < rest.size() && rest[digits] == ' ') {
    t.reason = rest.substr(digits + 1);
    t.hasReason = true;
  }
}

// The line without its line end; blanks inside and at its end are part of it.
std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  try {
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      startResponse(t, withoutLineEnd(line));
    } else if (trimBlanks(line).empty()) {
      t.headEnded = true;
      // curl follows any 3xx that names a Location; that answer is not the one we give back.
      const bool redirected = t.status >= 300 && t.status <= 399 && t.hasLocation;
      t.finalHeadArrived = t.status >= 200 && !redirected;
    } else if (!t.headEnded) {  // trailers after a chunked body are not the head
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        const auto name = line.substr(0, colon);
        const auto value = trimBlanks(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Link") && !t.hasLink) {
          t.link = value;
          t.hasLink = true;
        } else if (equalsIgnoringCase(name, "Content-Encoding")) {
          if (!t.contentEncoding.empty()) t.contentEncoding += ", ";
          t.contentEncoding += value;
        } else if (equalsIgnoringCase(name, "Location") && !value.empty()) {
          t.hasLocation = true;
        } else if (equalsIgnoringCase(name, "Content-Length")) {
          std::size_t n = 0;
          const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
          if (ec == std::errc{} && end == value.data() + value.size()) t.contentLength = n;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    t.outOfMemory = true;
    return 0;
  }
  return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const bool success = isSuccess(static_cast<int>(t.status));
  const std::size_t decodedCap = success ? t.request.successBodyLimit : t.request.errorBodyLimit;
  // The bytes arrive as sent; the cap counts them once decoded, on the caller's thread.
  const std::size_t cap =
      isIdentityCoding(t.contentEncoding) ? decodedCap : encodedLimit(decodedCap);
  const std::size_t room = cap - std::min(cap, t.body.size());
  try {
    if (t.body.empty() && t.contentLength > length) {
      // Room for the announced body at once instead of growing by doubling; the announcement
      // is only a hint, so it is bounded.
      constexpr std::size_t kMaxReserve = std::size_t{64} * 1024 * 1024;
      t.body.reserve(std::min({t.contentLength, cap, kMaxReserve}));
    }
    // Growing by doubling would overshoot the cap by up to half again; the last step stops there.
    if (const std::size_t wanted = t.body.size() + std::min(length, room);
        wanted > t.body.capacity()) {
      t.body.reserve(std::min(std::max(wanted, t.body.capacity() * 2), std::max(cap, wanted)));
    }
    if (length <= room) {
      t.body.append(data, length);
      return length;
    }
    t.body.append(data, room);
  } catch (const std::bad_alloc&) {
    t.outOfMemory = true;
    return 0;
  }
  // Reading stops at the cap; the short count makes curl end the transfer here.
  t.capped = true;
  return 0;
}

// The header lines to send: the caller's (a later one of a name replaces an earlier one), the
// default User-Agent when the caller gives none, and blanks that stop curl adding its own.
Result<HeaderList> buildHeaders(const HttpRequest& request, const std::string& userAgent,
                                bool sendsBody) {
  std::vector<std::pair<std::string_view, std::string_view>> chosen;
  for (const auto& [name, value] : request.headers) {
    if (!ascii::isToken(name)) {
      return fail(fmt::format("invalid header field name {}", platform::goQuote(name)));
    }
    if (!isHeaderValue(value)) {
      return fail(fmt::format("invalid header field value for {}", platform::goQuote(name)));
    }
    const auto same = std::ranges::find_if(
        chosen, [&](const auto& header) { return equalsIgnoringCase(header.first, name); });
    if (same != chosen.end()) {
      same->second = value;
    } else {
      chosen.emplace_back(name, value);
    }
  }
  const auto has = [&](std::string_view name) {
    return std::ranges::any_of(
        chosen, [&](const auto& header) { return equalsIgnoringCase(header.first, name); });
  };
  std::vector<std::string> lines;
  lines.reserve(chosen.size() + 5);
  for (const auto& [name, value] : chosen) {
    // "Name;" is curl's spelling of a header sent with an empty value.
    lines.push_back(value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
  }
  if (!has("User-Agent")) lines.push_back(fmt::format("User-Agent: {}", userAgent));
  // "Name:" removes a header curl would otherwise add by itself.
  if (!has("Accept")) lines.emplace_back("Accept:");
  // curl is left to decode nothing: bodies are expanded on the caller's thread (see send).
  if (!has("Accept-Encoding"))
    lines.push_back(fmt::format("Accept-Encoding: {}", kAcceptedCodings));
  if (sendsBody && !has("Expect")) lines.emplace_back("Expect:");
  if (sendsBody && !has("Content-Type")) lines.emplace_back("Content-Type:");

  HeaderList list;
  for (const auto& line : lines) {
    curl_slist* longer = api().slist_append(list.get(), line.c_str());
    if (longer == nullptr) return fail("out of memory");
    static_cast<void>(list.release());
    list.reset(longer);
  }
  return list;
}

// Connection sockets go through these two, so that the transfer thread knows how many are open.
curl_socket_t openSocket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  ++*static_cast<std::size_t*>(user);
  return fd;
}

int closeSocket(void* user, curl_socket_t fd) {
  --*static_cast<std::size_t*>(user);
  return ::close(fd);
}

Status configure(CURL* easy, CURLSH* share, std::size_t* openConnections,
                 const HttpRequest& request, curl_slist* headers, Transfer& transfer,
                 char* errorBuffer, std::chrono::milliseconds timeout) {
  bool ok = true;
  const auto set = [&](CURLoption option, auto value) {
    ok = ok && api().easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_SHARE, share);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Without a CA directory curl keeps the bundle it parsed in the multi handle for every later
  // connection instead of reading it again for each one.
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  // Go's client drops a connection that has been idle for this long; so do we.
  set(CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(openConnections));
  set(CURLOPT_CLOSESOCKETFUNCTION, &closeSocket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(openConnections));

  const std::string& method = request.method;
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && request.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "POST" || !request.body.empty()) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!ok) return fail("cannot configure the transfer");
  return {};
}

}  // namespace

// All transfers of the process run on one thread that drives one multi handle: connections, the
// DNS cache and the CA store loaded for TLS then live once in that handle, and the only
// descriptors besides the connections are its wake-up pair. The thread ends, and with it every
// connection, once no transfer has run for the idle time; the next request starts it again.
struct HttpClient::Impl {
  // One request in flight, owned by the sending thread, which waits until done is set.
  struct Job {
    CURL* easy = nullptr;
    bool cancelRequested = false;  // set by the sender's stop callback
    bool done = false;
    bool canceled = false;
    CURLcode result = CURLE_OK;
    std::condition_variable finished;
  };

  Impl(std::string agent, std::chrono::milliseconds limit, std::chrono::milliseconds idle)
      : userAgent(std::move(agent)), timeout(limit), idleTime(idle) {}
  ~Impl() {
    std::unique_lock lock(mu);
    stopping = true;
    if (running) api().multi_wakeup(multi);
    lock.unlock();
    if (worker.joinable()) worker.join();
    // Easy handles must let go of the share before it can be cleaned up.
    idleHandles.clear();
    share.reset();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  Impl(Impl&&) = delete;
  Impl& operator=(Impl&&) = delete;

  static void lockShared(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/,
                         void* user) {
    const auto index = static_cast<std::size_t>(data);
    if (index < kLockCount) static_cast<Impl*>(user)->locks[index].lock();
  }
  static void unlockShared(CURL* /*handle*/, curl_lock_data data, void* user) {
    const auto index = static_cast<std::size_t>(data);
    if (index < kLockCount) static_cast<Impl*>(user)->locks[index].unlock();
  }

  Status setUp() {
    if (const auto& lib = curl::loaded(); !lib.error.empty()) {
      return fail("HTTP client set-up failed: " + lib.error);
    }
    if (const auto code = curl::globalInit(); code != CURLE_OK) {
      return fail(fmt::format("HTTP client set-up failed: {}", api().easy_strerror(code)));
    }
    // TLS sessions are kept per easy handle unless shared; connections and DNS live in the
    // multi handle.
    share.reset(api().share_init());
    if (!share) return fail("HTTP client set-up failed: out of memory");
    const bool ok =
        api().share_setopt(share.get(), CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
        api().share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Impl::lockShared) == CURLSHE_OK &&
        api().share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Impl::unlockShared) == CURLSHE_OK &&
        api().share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) {
      share.reset();
      return fail("HTTP client set-up failed: cannot share TLS sessions");
    }
    return {};
  }

  Result<EasyHandle> acquire() {
    {
      std::lock_guard lock(poolMu);
      if (!idleHandles.empty()) {
        EasyHandle h = std::move(idleHandles.back());
        idleHandles.pop_back();
        return h;
      }
    }
    EasyHandle h(api().easy_init());
    if (!h) return fail("out of memory");
    return h;
  }

  // Keeps a few handles for the next requests; the rest are freed with the call.
  void release(EasyHandle h) {
    std::lock_guard lock(poolMu);
    if (idleHandles.size() >= kIdleHandles) return;
    try {
      idleHandles.push_back(std::move(h));
    } catch (const std::bad_alloc&) {  // NOLINT(bugprone-empty-catch): h frees the handle
    }
  }

  // Hands the job to the transfer thread, starting it when it is not running.
  Status submit(Job& job) {
    std::unique_lock lock(mu);
    if (!running) {
      // A thread that ended for idleness is done with the multi handle; reap it first.
      if (worker.joinable()) worker.join();
      MultiHandle fresh(api().multi_init());
      if (!fresh) return fail("out of memory");
      if (api().multi_setopt(fresh.get(), CURLMOPT_MAXCONNECTS, connectionCacheSize(0)) !=
          CURLM_OK) {
        return fail("cannot configure the transfer");
      }
      multi = fresh.get();
      worker = std::thread([this, owned = std::move(fresh)]() mutable { run(std::move(owned)); });
      running = true;
    }
    incoming.push_back(&job);
    api().multi_wakeup(multi);
    return {};
  }

  // Called from the sender's stop callback; the transfer thread aborts the transfer.
  void cancel(Job& job) {
    const std::lock_guard lock(mu);
    if (job.done) return;
    job.cancelRequested = true;
    api().multi_wakeup(multi);
  }

  void wait(Job& job) {
    std::unique_lock lock(mu);
    job.finished.wait(lock, [&] { return job.done; });
  }

  // Under mu.
  static void finish(Job& job, CURLcode result, bool canceled) {
    job.result = result;
    job.canceled = canceled;
    job.done = true;
    job.finished.notify_one();
  }

  void run(MultiHandle owned) {
    // Named so that its CPU time can be told apart from the callers' (see the benchmarks).
    ::pthread_setname_np(::pthread_self(), "http-transfers");
    CURLM* m = owned.get();
    std::vector<Job*> active;
    long cacheSize = connectionCacheSize(0);
    auto lastBusy = std::chrono::steady_clock::now();
    for (;;) {
      {
        const std::lock_guard lock(mu);
        for (Job* job : incoming) {
          if (job->cancelRequested) {
            finish(*job, CURLE_OK, true);
          } else if (api().multi_add_handle(m, job->easy) != CURLM_OK) {
            finish(*job, CURLE_FAILED_INIT, false);
          } else {
            active.push_back(job);
          }
        }
        incoming.clear();
        // Removing an unfinished transfer aborts it and closes its connection.
        std::erase_if(active, [&](Job* job) {
          if (!stopping && !job->cancelRequested) return false;
          api().multi_remove_handle(m, job->easy);
          finish(*job, CURLE_OK, true);
          return true;
        });
        if (!active.empty()) lastBusy = std::chrono::steady_clock::now();
        // Transfers that ended in one round all handed their connections back before the cache
        // could shrink, and curl closes idle connections only when one is handed back: once
        // nothing runs, a cache over the idle bound is dropped whole for a fresh one.
        if (active.empty() && openConnections > kMaxIdleConnections) {
          if (MultiHandle fresh(api().multi_init()); fresh) {
            api().multi_setopt(fresh.get(), CURLMOPT_MAXCONNECTS, connectionCacheSize(0));
            owned = std::move(fresh);
            m = owned.get();
            multi = m;
            cacheSize = connectionCacheSize(0);
          }
        }
        if (stopping ||
            (active.empty() && std::chrono::steady_clock::now() - lastBusy >= idleTime)) {
          running = false;
          multi = nullptr;
          break;
        }
      }
      if (const long wanted = connectionCacheSize(active.size());
          wanted != cacheSize && api().multi_setopt(m, CURLMOPT_MAXCONNECTS, wanted) == CURLM_OK) {
        cacheSize = wanted;
      }
      int stillRunning = 0;
      api().multi_perform(m, &stillRunning);
      int queued = 0;
      while (CURLMsg* message = api().multi_info_read(m, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        api().multi_remove_handle(m, easy);
        const std::lock_guard lock(mu);
        const auto it = std::ranges::find(active, easy, &Job::easy);
        if (it == active.end()) continue;
        finish(**it, result, false);
        active.erase(it);
      }
      auto wait = std::chrono::milliseconds(kPollMillis);
      if (active.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            idleTime - (std::chrono::steady_clock::now() - lastBusy));
        wait = std::clamp(left, std::chrono::milliseconds(1), wait);
      }
      api().multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    // owned goes here: every connection and the wake-up pair are closed.
  }

  static constexpr std::size_t kLockCount = CURL_LOCK_DATA_LAST;

  // Connection sockets open now; touched only by curl on the transfer thread.
  std::size_t openConnections = 0;

  const std::string userAgent;
  const std::chrono::milliseconds timeout;
  const std::chrono::milliseconds idleTime;
  // The shared state is made on the first request; when that fails, every request fails so.
  std::once_flag setUpOnce;
  std::optional<Error> setUpError;
  // One lock per kind of data the share holds, as curl asks.
  std::array<std::mutex, kLockCount> locks;
  ShareHandle share;
  // Guards idleHandles.
  std::mutex poolMu;
  std::vector<EasyHandle> idleHandles;
  // Guards everything below and every Job's state.
  std::mutex mu;
  std::vector<Job*> incoming;
  bool running = false;
  bool stopping = false;
  CURLM* multi = nullptr;  // the running thread's handle; null while none runs
  std::thread worker;
};

HttpClient::HttpClient(std::string defaultUserAgent, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds idleTime)
    : impl_(std::make_unique<Impl>(std::move(defaultUserAgent), timeout, idleTime)) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const Context& ctx) {
  const std::string prefix =
      operationWord(request.method) + " " + platform::goQuote(request.url) + ": ";
  const auto failWith = [&](std::string_view text) { return fail(prefix + std::string(text)); };
  try {
    std::call_once(impl_->setUpOnce, [&] {
      if (auto ready = impl_->setUp(); !ready) impl_->setUpError = ready.error();
    });
    if (const auto& setUp = impl_->setUpError) return failWith(setUp->message);
    if (!ascii::isToken(request.method)) {
      return failWith(fmt::format("invalid method {}", platform::goQuote(request.method)));
    }
    if (auto url = checkURL(request.url); !url) return failWith(url.error().message);
    const bool sendsBody = request.method != "GET" && request.method != "HEAD";
    auto headers = buildHeaders(request, impl_->userAgent, sendsBody || !request.body.empty());
    if (!headers) return failWith(headers.error().message);
    if (ctx.cancelled()) return failWith("request canceled");

    auto handle = impl_->acquire();
    if (!handle) return failWith(handle.error().message);
    EasyHandle easy = std::move(*handle);
    api().easy_reset(easy.get());

    Transfer transfer(request);
    std::array<char, CURL_ERROR_SIZE> errorBuffer{};
    if (auto ready = configure(easy.get(), impl_->share.get(), &impl_->openConnections, request,
                               headers->get(), transfer, errorBuffer.data(), impl_->timeout);
        !ready) {
      return failWith(ready.error().message);
    }

    Impl::Job job;
    job.easy = easy.get();
    if (auto started = impl_->submit(job); !started) return failWith(started.error().message);
    {
      const std::stop_callback onStop(ctx.stop, [&] { impl_->cancel(job); });
      impl_->wait(job);
    }
    long osErrno = 0;
    api().easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &osErrno);
    impl_->release(std::move(easy));

    const CURLcode result = job.result;
    std::optional<std::string> problem;
    if (transfer.outOfMemory) {
      problem = "out of memory";
    } else if (job.canceled) {
      problem = "request canceled";
    } else if (result == CURLE_FAILED_INIT) {
      problem = "cannot start the transfer";
    } else if (result == CURLE_WRITE_ERROR && transfer.capped) {
      problem.reset();  // stopped at the cap on purpose
    } else if (result == CURLE_OPERATION_TIMEDOUT) {
      problem = "request timed out after " + formatLimit(impl_->timeout);
    } else if (result != CURLE_OK) {
      problem = transportMessage(result, errorBuffer.data(), osErrno);
    }
    if (problem && !transfer.finalHeadArrived) return failWith(*problem);

    HttpResponse response;
    const long code = transfer.status;
    response.status = static_cast<int>(code);
    const std::string_view reason =
        transfer.hasReason ? std::string_view(transfer.reason) : statusText(static_cast<int>(code));
    response.statusText = reason.empty() && !transfer.hasReason
                              ? std::to_string(code)
                              : fmt::format("{} {}", code, reason);
    response.link = std::move(transfer.link);
    if (isIdentityCoding(transfer.contentEncoding)) {
      response.body = std::move(transfer.body);
    } else {
      // Expanded here, on the caller's thread: a large compressed answer then holds back no
      // other transfer. A failure of the transfer itself says more than the cut it left.
      const bool success = code >= 200 && code <= 299;
      auto decoded = decodeContent(transfer.contentEncoding, std::move(transfer.body),
                                   success ? request.successBodyLimit : request.errorBodyLimit);
      response.body = std::move(decoded.body);
      if (!problem) problem = std::move(decoded.error);
    }
    if (problem) response.bodyError = Error{prefix + *problem};
    return response;
  } catch (const std::exception& e) {
    return failWith(e.what());
  }
}

}  // namespace platform
