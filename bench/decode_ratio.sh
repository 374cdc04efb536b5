#!/usr/bin/env bash
# Decoding pages straight into records against the tokenizer alone, over several fresh processes:
# each process runs BM_TenPageTodoDecodeAgainstTokenizer (both alternate on the same bodies) and
# gives its median decode_per_tokenize. On a shared virtual machine a process runs either at the
# host's full pace or at a slower one that comes and goes with the host's other load (it can set
# in mid-process, with this machine's other CPU idle, and the tokenizer alone shows it too), and
# the slower pace hurts decoding more than tokenizing. So each process is labelled by its
# tokenizer time: "quiet" within 15 % of the fastest process of the run (or at most --quiet-ms),
# else "contended", and the ratios are summarised per label. A run spent wholly in the slow pace
# labels every process quiet unless --quiet-ms is given. With --baseline, the baseline and the
# binary alternate.
set -euo pipefail
export LC_ALL=C

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)

usage() {
  cat <<'EOF_USAGE'
usage: bench/decode_ratio.sh [options]
  --binary PATH      the upstream_bench measured (default: build/bench/bench/upstream_bench)
  --baseline PATH    another upstream_bench, run alternately with the first
  --processes N      fresh processes per binary (default 8)
  --repetitions R    benchmark repetitions per process; its median is taken (default 5)
  --quiet-ms MS      label a process quiet when its tokenizer takes at most MS ms (default:
                     within 15 % of the run's fastest process)
  -h, --help         this text
Prints one line per process (binary, tokenizer ms, decoder ms, ratio, label), then the median
ratio per binary and label.
EOF_USAGE
}

BINARY=$REPO/build/bench/bench/upstream_bench
BASELINE=
PROCESSES=8
REPETITIONS=5
QUIET_MS=
while [ $# -gt 0 ]; do
  case $1 in
    --binary) BINARY=$2; shift 2 ;;
    --baseline) BASELINE=$2; shift 2 ;;
    --processes) PROCESSES=$2; shift 2 ;;
    --repetitions) REPETITIONS=$2; shift 2 ;;
    --quiet-ms) QUIET_MS=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
for b in "$BINARY" ${BASELINE:+"$BASELINE"}; do
  [ -x "$b" ] || { echo "decode_ratio: no executable $b (cmake --preset bench && cmake --build --preset bench --target upstream_bench)" >&2; exit 2; }
done

# One process: "<tokenize ms> <decode ms> <ratio>" from its median row.
measure() {
  "$1" --benchmark_filter='TenPageTodoDecodeAgainstTokenizer' \
    --benchmark_repetitions="$REPETITIONS" --benchmark_report_aggregates_only=true 2>/dev/null |
    awk '/_median/ {
      for (i = 1; i <= NF; i++) {
        split($i, kv, "=")
        if (kv[1] == "tokenize_cpu_ms") t = kv[2]
        if (kv[1] == "decode_cpu_ms") d = kv[2]
        if (kv[1] == "decode_per_tokenize") r = kv[2]
      }
      printf "%s %s %s\n", t, d, r
    }'
}

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
for ((i = 1; i <= PROCESSES; i++)); do
  order=("binary")
  [ -n "$BASELINE" ] && { [ $((i % 2)) -eq 1 ] && order=("baseline" "binary") || order=("binary" "baseline"); }
  for which in "${order[@]}"; do
    path=$BINARY
    [ "$which" = baseline ] && path=$BASELINE
    line=$(measure "$path")
    [ -n "$line" ] || { echo "decode_ratio: $path gave no median row" >&2; exit 1; }
    echo "$which $line" >>"$rows"
  done
done

awk -v quietMs="$QUIET_MS" '
  { who[NR] = $1; tok[NR] = $2; dec[NR] = $3; ratio[NR] = $4
    if (min == "" || $2 < min) min = $2 }
  function median(list, n,    i, j, t) {
    for (i = 2; i <= n; i++)
      for (j = i; j > 1 && list[j - 1] > list[j]; j--) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
    return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
  }
  END {
    limit = quietMs != "" ? quietMs : min * 1.15
    printf "%-9s %12s %12s %8s  %s\n", "binary", "tokenize_ms", "decode_ms", "ratio", "host"
    for (i = 1; i <= NR; i++) {
      label[i] = tok[i] <= limit ? "quiet" : "contended"
      printf "%-9s %12.3f %12.3f %8.3f  %s\n", who[i], tok[i], dec[i], ratio[i], label[i]
    }
    print ""
    split("binary baseline", names, " ")
    split("quiet contended", labels, " ")
    for (a = 1; a <= 2; a++) for (b = 1; b <= 2; b++) {
      n = 0; delete pick
      for (i = 1; i <= NR; i++) if (who[i] == names[a] && label[i] == labels[b]) pick[++n] = ratio[i]
      if (n > 0) printf "%s, %s host: median decode_per_tokenize %.3f over %d processes\n", names[a], labels[b], median(pick, n), n
    }
  }' "$rows"
