// Text cleaning on excerpts of the size the activity and to-do reports pass through it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "tools/text.hpp"

namespace {

constexpr std::size_t kExcerptSize = 4096;

// Rich text in the shape Basecamp sends for messages, comments and to-dos.
constexpr std::string_view kRichText[] = {
    "<div>Hi all,<br><br>Plan v2 is in Docs &amp; Files. Short version:</div><ul><li>Site goes "
    "live <strong>2 Dec</strong></li><li>Print run the week before</li><li>Social teasers from "
    "25 Nov</li></ul>",
    "<blockquote>Can we keep it friendly without the puns?</blockquote><div>Agreed. I&#39;ve "
    "rewritten the hero and the FAQ intro; the &lt;h1&gt; is now 6 words.</div>",
    "<div><strong>Done:</strong> wireframes, photographer booked.<br><strong>Next:</strong> copy "
    "deck, cookie banner.<br><strong>Risks:</strong> domain decision is still open.</div>",
    "<div>Looks good &amp; thanks!<br>See <a href=\"https://example.com/x?a=1&amp;b=2\">this</a>."
    "</div>",
    "<div>Confirm “final” copy &amp; pricing with Harbor Lights&nbsp;— café 🚀 naïve "
    "résumé</div>",
};

// Credentials pasted into the same kind of text.
constexpr std::string_view kWithSecrets[] = {
    "<div>Staging login for the preview: password: NotARealPass-42 &lt;please rotate&gt;</div>",
    "<div>curl -H \"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.abc\" https://api.example.com"
    "</div>",
    "<div>API_KEY=sk_live_0123456789abcdef and the client secret: s3cr3t!</div>",
};

std::string excerpt(bool withSecrets) {
  std::string out;
  for (std::size_t i = 0; out.size() < kExcerptSize; ++i) {
    out += kRichText[i % std::size(kRichText)];
    if (withSecrets && i % 2 == 1) out += kWithSecrets[i / 2 % std::size(kWithSecrets)];
  }
  out.resize(kExcerptSize);
  return out;
}

void stripHTMLPlain(benchmark::State& state) {
  const std::string in = excerpt(false);
  for (auto _ : state) benchmark::DoNotOptimize(tools::stripHTML(in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(stripHTMLPlain);

void stripHTMLWithSecrets(benchmark::State& state) {
  const std::string in = excerpt(true);
  for (auto _ : state) benchmark::DoNotOptimize(tools::stripHTML(in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(stripHTMLWithSecrets);

// redactSecrets sees the excerpt after stripHTML, as the activity report does.
void redactSecretsWithout(benchmark::State& state) {
  const std::string in = tools::stripHTML(excerpt(false));
  for (auto _ : state) benchmark::DoNotOptimize(tools::redactSecrets(in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(redactSecretsWithout);

void redactSecretsWith(benchmark::State& state) {
  const std::string in = tools::stripHTML(excerpt(true));
  for (auto _ : state) benchmark::DoNotOptimize(tools::redactSecrets(in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(redactSecretsWith);

// Key words everywhere but no separator: every expression runs and finds nothing.
void redactSecretsKeywordsOnly(benchmark::State& state) {
  std::string in;
  while (in.size() < kExcerptSize) in += "the password and secret bearer of the api key ";
  for (auto _ : state) benchmark::DoNotOptimize(tools::redactSecrets(in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(redactSecretsKeywordsOnly);

}  // namespace

BENCHMARK_MAIN();
