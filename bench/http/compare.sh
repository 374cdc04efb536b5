#!/usr/bin/env bash
# Measures the service side by side with the comparison servers of bench/servers (a Go net/http
# responder, nginx answering fixed bodies, the official MCP TypeScript SDK in two set-ups): each
# repetition runs bench/http/run.sh once per server, one server at a time, the order reversed on
# every other repetition. Then it measures idle keep-alive connections on the service and prints
# the service's ratios against its performance targets.
set -euo pipefail
export LC_ALL=C

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)

usage() {
  cat <<'EOF_USAGE'
usage: bench/http/compare.sh [options] [-- options for run.sh]
  --binary PATH      the service's binary (default: build/release/quillmere of this checkout)
  --reps N           repetitions of the alternating sequence (default 3)
  --duration S       seconds per wrk run (default 10)
  --servers LIST     servers to run, comma-separated, from: peer-sdk, peer-sdk-raw, go-baseline,
                     nginx, quillmere ("target" is another name for quillmere); the service is
                     always added (default: all five)
  --startups N       start-up samples per server and repetition (default 1)
  --quiet-wait S     before each start and each wrk run, wait up to S s for a quiet machine
                     (default 60; 0 = never wait, for smoke runs on a busy machine)
  --out DIR          results directory (default: bench/results/compare-<UTC time>)
  --idle-conns N     idle keep-alive connections held open on the service after the run
                     (default 10000); the descriptor limit is raised for them (idle_conns.py)
  -h, --help         this text
Needs scripts/bootstrap --bench (wrk, Go, nginx with its echo module, the SDK's node_modules).
Writes runs/rep<N>/<server>/ (run.sh's files per run), raw.csv, servers.csv, bodies.csv,
summary.md (all servers), idle.csv and ratios.md (the targets, printed) to the results
directory. A full default run takes about 30 minutes.
EOF_USAGE
}

BINARY="$REPO/build/release/quillmere"
REPS=3
DURATION=10
SERVERS="peer-sdk,peer-sdk-raw,go-baseline,nginx,quillmere"
STARTUPS=1
QUIET_WAIT=60
IDLE_CONNS=10000
OUT=""
EXTRA=()

while [[ $# -gt 0 ]]; do
  case "$1" in
    --binary) BINARY=$2; shift 2 ;;
    --reps) REPS=$2; shift 2 ;;
    --duration) DURATION=$2; shift 2 ;;
    --servers) SERVERS=$2; shift 2 ;;
    --startups) STARTUPS=$2; shift 2 ;;
    --quiet-wait) QUIET_WAIT=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --idle-conns) IDLE_CONNS=$2; shift 2 ;;
    --) shift; EXTRA=("$@"); break ;;
    -h | --help) usage; exit 0 ;;
    *) echo "compare.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done

log() { printf '[%s] %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }

[[ $REPS =~ ^[1-9][0-9]*$ ]] || die "--reps must be a positive whole number"
[[ $DURATION =~ ^[1-9][0-9]*$ ]] || die "--duration must be a whole number of seconds"
[[ $STARTUPS =~ ^[1-9][0-9]*$ ]] || die "--startups must be a positive whole number"
[[ $IDLE_CONNS =~ ^[1-9][0-9]*$ ]] || die "--idle-conns must be a positive whole number"
[[ $QUIET_WAIT =~ ^[0-9]+$ ]] || die "--quiet-wait must be a whole number"
LIST=()
IFS=',' read -r -a names <<<"$SERVERS"
for name in "${names[@]}" quillmere; do
  [[ $name == target ]] && name=quillmere
  case "$name" in
    peer-sdk | peer-sdk-raw | go-baseline | nginx | quillmere) ;;
    *) die "--servers: unknown server $name" ;;
  esac
  [[ " ${LIST[*]} " == *" $name "* ]] || LIST+=("$name")
done
[[ -x $BINARY ]] || die "no executable at $BINARY (cmake --preset release && cmake --build --preset release)"
BINARY=$(cd "$(dirname "$BINARY")" && pwd)/$(basename "$BINARY")
[[ -n $OUT ]] || OUT="$REPO/bench/results/compare-$(date -u +%Y%m%dT%H%M%SZ)"
mkdir -p "$OUT/runs"
OUT=$(cd "$OUT" && pwd)

echo "host=$(uname -srm) cpus=$(nproc) mem=$(awk '/^MemTotal:/{printf "%.0f", $2/1048576}' /proc/meminfo)GiB" >"$OUT/versions.txt"
echo "servers=$(IFS=,; echo "${LIST[*]}")" >>"$OUT/versions.txt"
echo "matrix: reps=$REPS duration=${DURATION}s startups=$STARTUPS quiet-wait=${QUIET_WAIT}s run.sh options: ${EXTRA[*]:-none}" >>"$OUT/versions.txt"

# One run: up to 9 wrk runs with warm-up and limits, start-ups, and a wait for a quiet machine
# before each start and each wrk run.
LIMIT=$((9 * (DURATION + 25) + STARTUPS * (QUIET_WAIT + 40) + 10 * QUIET_WAIT + 120))
log "results in $OUT; ${#LIST[@]} servers, $REPS repetition(s), at most $LIMIT s per run"
for ((rep = 1; rep <= REPS; rep++)); do
  order=("${LIST[@]}")
  if ((rep % 2 == 0)); then
    order=()
    for ((i = ${#LIST[@]} - 1; i >= 0; i--)); do order+=("${LIST[i]}"); done
  fi
  for server in "${order[@]}"; do
    dir="$OUT/runs/rep$rep/$server"
    mkdir -p "$OUT/runs/rep$rep"
    log "repetition $rep: $server"
    timeout -k 30 "$LIMIT" "$HERE/run.sh" --server "$server" --binary "$BINARY" --out "$dir" \
      --duration "$DURATION" --startups "$STARTUPS" --quiet-wait "$QUIET_WAIT" --idle-conns 0 \
      "${EXTRA[@]}" >/dev/null 2>"$dir.log" || die "run.sh failed for $server (see $dir.log)"
    grep -E '^\[[0-9:]+\] (health|ping|tools_list) c=' "$dir.log" | sed "s/^/  $server: /" >&2 || true
  done
done

log "idle keep-alive connections: $IDLE_CONNS of them"
timeout -k 10 120 python3 "$HERE/idle_conns.py" --binary "$BINARY" --conns "$IDLE_CONNS" \
  --out "$OUT/idle.csv" >/dev/null || die "the idle-connection measurement failed"

python3 "$HERE/summary.py" --compare "$OUT" >"$OUT/summary.md"
python3 "$HERE/ratios.py" "$OUT" | tee "$OUT/ratios.md"
log "done: $OUT (summary.md: all servers; ratios.md: the targets)"
