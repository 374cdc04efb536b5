#!/usr/bin/env bash
# Measures the service against a pinned older build of itself in one run: A is the service built
# from a git commit (in a temporary worktree, the binary kept under build/bench-baselines/), B is
# this checkout's binary. Each round starts a fresh process of each (bench/http/run.sh), A then B
# on odd rounds and B then A on even ones, so that a machine growing busier or quieter meets both
# alike. Prints B's req/s over A's per endpoint and round, and fails when the median ratio of an
# endpoint is below its floor: a regression of the request path shows as a ratio, whatever the
# machine's speed.
set -euo pipefail
export LC_ALL=C

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)

usage() {
  cat <<'EOF_USAGE'
usage: bench/http/ab.sh [options]
  --commit REV       the baseline A, built from this commit (default fec9db8: before the tool
                     table and the server hardening, when tools/list ran at nginx's pace or above)
  --baseline PATH    the baseline A as a binary already built, instead of --commit
  --binary PATH      B, the service measured (default: build/release/quillmere of this checkout)
  --rounds N         rounds, each a fresh process of A and of B (default 4)
  --duration S       seconds per wrk run (default 10)
  --conns N          connections (default 64)
  --endpoints LIST   from: health ping tools_list (default "ping tools_list")
  --floor EP=R       fail when B/A's median req/s ratio for EP is below R; repeatable
                     (default tools_list=1.0 and ping=0.9: ping is the control, tools/list the
                     guarded path)
  --max-faults F     fail when B takes more than F minor page faults per request in any run
                     (default 0.05): memory the allocator gave back and faulted in again on
                     the request path shows here, on a busy machine as on a quiet one
  --quiet-wait S     passed to run.sh (default 0: alternation, not waiting, copes with noise)
  --out DIR          results directory (default: bench/results/ab-<UTC time>)
  -h, --help         this text
Writes rounds/r<N>/{a,b}/ (run.sh's files), ab.csv (one row per round and endpoint) and
ab.md (the table, printed) to the results directory. Exit status 1 when a floor is missed.
EOF_USAGE
}

COMMIT=fec9db8
BASELINE=""
BINARY="$REPO/build/release/quillmere"
ROUNDS=4
DURATION=10
CONNS=64
ENDPOINTS="ping tools_list"
FLOORS=()
MAX_FAULTS=0.05
QUIET_WAIT=0
OUT=""

while [[ $# -gt 0 ]]; do
  case "$1" in
    --commit) COMMIT=$2; shift 2 ;;
    --baseline) BASELINE=$2; shift 2 ;;
    --binary) BINARY=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --duration) DURATION=$2; shift 2 ;;
    --conns) CONNS=$2; shift 2 ;;
    --endpoints) ENDPOINTS=$2; shift 2 ;;
    --floor) FLOORS+=("$2"); shift 2 ;;
    --max-faults) MAX_FAULTS=$2; shift 2 ;;
    --quiet-wait) QUIET_WAIT=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "ab.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
((${#FLOORS[@]} > 0)) || FLOORS=(tools_list=1.0 ping=0.9)

log() { printf '[%s] %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }

[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || die "--rounds must be a positive whole number"
[[ $DURATION =~ ^[1-9][0-9]*$ ]] || die "--duration must be a whole number of seconds"
[[ $CONNS =~ ^[1-9][0-9]*$ ]] || die "--conns must be a positive whole number"
for ep in $ENDPOINTS; do [[ $ep =~ ^(health|ping|tools_list)$ ]] || die "--endpoints: unknown $ep"; done
for f in "${FLOORS[@]}"; do
  [[ $f =~ ^(health|ping|tools_list)=[0-9]+(\.[0-9]+)?$ ]] || die "--floor: expected EP=RATIO, got $f"
done
[[ $MAX_FAULTS =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "--max-faults must be a number"
[[ -x $BINARY ]] || die "no executable at $BINARY (cmake --preset release && cmake --build --preset release)"
BINARY=$(cd "$(dirname "$BINARY")" && pwd)/$(basename "$BINARY")

# The baseline is built once per commit and kept: later runs against the same commit reuse it.
if [[ -z $BASELINE ]]; then
  sha=$(git -C "$REPO" rev-parse --verify "$COMMIT^{commit}") || die "no commit $COMMIT"
  BASELINE="$REPO/build/bench-baselines/$sha/quillmere"
  if [[ ! -x $BASELINE ]]; then
    mkdir -p "$REPO/build"
    tree=$(mktemp -d "$REPO/build/bench-baseline.XXXXXX")
    cleanup() { git -C "$REPO" worktree remove --force "$tree/src" 2>/dev/null || true; rm -rf "$tree"; }
    trap cleanup EXIT
    log "building the baseline at ${sha:0:12} in $tree/src"
    git -C "$REPO" worktree add --detach "$tree/src" "$sha" >/dev/null 2>&1 \
      || die "cannot check out $sha into a temporary worktree"
    # The commit's own release preset, without the tests, whose libraries it may not need.
    (cd "$tree/src" && cmake --preset release -DQUILLMERE_TESTS=OFF >/dev/null \
      && cmake --build --preset release --target quillmere >/dev/null) \
      || die "the baseline at $sha does not build"
    mkdir -p "$(dirname "$BASELINE")"
    cp "$tree/src/build/release/quillmere" "$BASELINE"
    cleanup
    trap - EXIT
  fi
fi
[[ -x $BASELINE ]] || die "no executable at $BASELINE"

[[ -n $OUT ]] || OUT="$REPO/bench/results/ab-$(date -u +%Y%m%dT%H%M%SZ)"
mkdir -p "$OUT/rounds"
OUT=$(cd "$OUT" && pwd)
{
  echo "a=$BASELINE${sha:+ (commit ${sha:0:12})}"
  echo "b=$BINARY (commit $(git -C "$REPO" rev-parse --short HEAD)$(git -C "$REPO" diff --quiet HEAD || echo ', uncommitted changes'))"
  echo "rounds=$ROUNDS duration=${DURATION}s conns=$CONNS endpoints=$ENDPOINTS floors=${FLOORS[*]} max-faults=$MAX_FAULTS"
  echo "host=$(uname -srm) cpus=$(nproc) load=$(cut -d' ' -f1-3 /proc/loadavg)"
} >"$OUT/setup.txt"

LIMIT=$((3 * (DURATION + 25) + QUIET_WAIT * 5 + 120))
log "results in $OUT; $ROUNDS rounds of A ($BASELINE) and B ($BINARY)"
for ((round = 1; round <= ROUNDS; round++)); do
  order=(a b)
  ((round % 2 == 1)) || order=(b a)
  for side in "${order[@]}"; do
    binary=$BINARY
    [[ $side == a ]] && binary=$BASELINE
    dir="$OUT/rounds/r$round/$side"
    mkdir -p "$OUT/rounds/r$round"
    timeout -k 30 "$LIMIT" "$HERE/run.sh" --binary "$binary" --out "$dir" --conns "$CONNS" \
      --endpoints "$ENDPOINTS" --duration "$DURATION" --startups 1 --idle-conns 0 \
      --quiet-wait "$QUIET_WAIT" >/dev/null 2>"$dir.log" || die "run.sh failed for $side (see $dir.log)"
    grep -E '^\[[0-9:]+\] (health|ping|tools_list) c=' "$dir.log" \
      | sed "s/^/  round $round $side: /" >&2 || true
  done
done

python3 - "$OUT" "$MAX_FAULTS" "${FLOORS[@]}" <<'PY' | tee "$OUT/ab.md"
import csv, os, statistics, sys

out, max_faults = sys.argv[1], float(sys.argv[2])
floors = dict(f.split("=") for f in sys.argv[3:])
rounds = sorted(int(d[1:]) for d in os.listdir(f"{out}/rounds") if d.startswith("r"))


def load(r, side):
    with open(f"{out}/rounds/r{r}/{side}/results.csv", newline="") as f:
        return {row["endpoint"]: row for row in csv.DictReader(f)}


missed = []
with open(f"{out}/ab.csv", "w", newline="") as f:
    w = csv.writer(f)
    w.writerow(["round", "endpoint", "a_rps", "b_rps", "ratio", "a_p99_us", "b_p99_us",
                "a_cpu_us_per_req", "b_cpu_us_per_req", "a_faults_per_req", "b_faults_per_req",
                "a_foreign_cpu_pct", "b_foreign_cpu_pct"])
    for r in rounds:
        a, b = load(r, "a"), load(r, "b")
        for ep in a:
            ratio = float(b[ep]["rps"]) / float(a[ep]["rps"])
            w.writerow([r, ep, a[ep]["rps"], b[ep]["rps"], f"{ratio:.3f}", a[ep]["p99_us"],
                        b[ep]["p99_us"], a[ep]["cpu_us_per_req"], b[ep]["cpu_us_per_req"],
                        a[ep].get("faults_per_req", ""), b[ep]["faults_per_req"],
                        a[ep]["foreign_cpu_pct"], b[ep]["foreign_cpu_pct"]])

with open(f"{out}/ab.csv", newline="") as f:
    rows = list(csv.DictReader(f))
print(open(f"{out}/setup.txt").read())
print("| endpoint | round | A req/s | B req/s | B/A | A p99 | B p99 | A µs CPU/req | B µs CPU/req "
      "| A faults/req | B faults/req |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
for row in rows:
    print(f"| {row['endpoint']} | {row['round']} | {float(row['a_rps']):,.0f} | "
          f"{float(row['b_rps']):,.0f} | {float(row['ratio']):.2f} | {row['a_p99_us']} us | "
          f"{row['b_p99_us']} us | {row['a_cpu_us_per_req']} | {row['b_cpu_us_per_req']} | "
          f"{row['a_faults_per_req']} | {row['b_faults_per_req']} |")
print()
for ep in dict.fromkeys(row["endpoint"] for row in rows):
    ratios = [float(row["ratio"]) for row in rows if row["endpoint"] == ep]
    med = statistics.median(ratios)
    floor = floors.get(ep)
    verdict = "" if floor is None else (" (floor %s: %s)" % (floor, "met" if med >= float(floor) else "MISSED"))
    if floor is not None and med < float(floor):
        missed.append(ep)
    cpu = statistics.median(float(row["b_cpu_us_per_req"]) / float(row["a_cpu_us_per_req"])
                            for row in rows if row["endpoint"] == ep)
    print(f"- {ep}: B/A median {med:.2f}, range {min(ratios):.2f}-{max(ratios):.2f}{verdict}; "
          f"server CPU per request B/A median {cpu:.2f}")
    faults = max(float(row["b_faults_per_req"]) for row in rows if row["endpoint"] == ep)
    if faults > max_faults:
        missed.append(ep)
        print(f"  B took up to {faults:.3f} page faults per request (limit {max_faults}): MISSED")
sys.exit(1 if missed else 0)
PY
