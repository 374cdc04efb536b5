#!/usr/bin/env bash
# Measures the service side by side with the reference servers of the shared bench-anchors folder
# (a Go net/http responder, the official MCP TypeScript SDK, nginx) in one alternating run of the
# anchors' own driver, then prints the service's ratios against its performance targets.
set -euo pipefail
export LC_ALL=C

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)

usage() {
  cat <<'EOF'
usage: bench/http/compare.sh [options] [-- options for the anchors' run.sh]
  --anchors DIR      the bench-anchors folder (default: $QUILLMERE_BENCH_ANCHORS, else
                     ../shared/bench-anchors beside this checkout); it is copied, never changed
  --binary PATH      server binary (default: build/release/quillmere of this checkout)
  --reps N           repetitions of the alternating sequence (default 3)
  --duration S       seconds per wrk run (default 10)
  --servers LIST     anchors to run, comma-separated, "target" being the service (default:
                     peer-sdk,peer-sdk-raw,go-baseline,nginx,target)
  --quiet-wait S     how long the driver waits for a quiet machine before each run (its
                     default is 60 s; 0 = never wait, for smoke runs on a busy machine)
  --out DIR          results directory (default: bench/results/compare-<UTC time>)
  --idle-conns N     idle keep-alive connections held open after the run (default 10000);
                     the descriptor limit is raised for them (idle_conns.py)
  -h, --help         this text
Writes the anchors' files (raw.csv, servers.csv, summary.md, logs/ with the service's request
log) and ratios.md to the results directory. A full default run takes about 30 minutes.
EOF
}

ANCHORS=${QUILLMERE_BENCH_ANCHORS:-$REPO/../shared/bench-anchors}
BINARY="$REPO/build/release/quillmere"
REPS=3
DURATION=10
SERVERS="peer-sdk,peer-sdk-raw,go-baseline,nginx,target"
QUIET_WAIT=""
IDLE_CONNS=10000
OUT=""
EXTRA=()

while [[ $# -gt 0 ]]; do
  case "$1" in
    --anchors) ANCHORS=$2; shift 2 ;;
    --binary) BINARY=$2; shift 2 ;;
    --reps) REPS=$2; shift 2 ;;
    --duration) DURATION=$2; shift 2 ;;
    --servers) SERVERS=$2; shift 2 ;;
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
[[ $IDLE_CONNS =~ ^[1-9][0-9]*$ ]] || die "--idle-conns must be a positive whole number"
[[ -z $QUIET_WAIT || $QUIET_WAIT =~ ^[0-9]+$ ]] || die "--quiet-wait must be a whole number"
[[ ",$SERVERS," == *,target,* ]] || SERVERS="$SERVERS,target"
[[ -x $ANCHORS/run.sh ]] || die "no run.sh in $ANCHORS (set --anchors or QUILLMERE_BENCH_ANCHORS)"
ANCHORS=$(cd "$ANCHORS" && pwd)
[[ -x $BINARY ]] || die "no executable at $BINARY (cmake --preset release && cmake --build --preset release)"
BINARY=$(cd "$(dirname "$BINARY")" && pwd)/$(basename "$BINARY")
[[ -n $OUT ]] || OUT="$REPO/bench/results/compare-$(date -u +%Y%m%dT%H%M%SZ)"
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-anchors.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cp -r "$ANCHORS" "$WORK/anchors"
chmod -R u+w "$WORK/anchors" # the shared folder is read-only; its copy gets node_modules and builds

log "setting up the anchors in $WORK/anchors"
(cd "$WORK/anchors" && timeout -k 10 900 ./run.sh --setup) >"$OUT/setup.log" 2>&1 \
  || die "anchor set-up failed (see $OUT/setup.log)"

# A port outside the kernel's ephemeral range, so tests binding port 0 cannot take it meanwhile.
PORT=$(python3 - <<'PY'
import random, socket
for _ in range(200):
    port = random.randint(20000, 32000)
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        print(port)
        break
PY
)
[[ -n $PORT ]] || die "no free loopback port found"

# No key (it would refuse the benchmark's POSTs) and no token file (an unconnected service).
TARGET_CMD="env -u MCP_API_KEY PORT=$PORT TOKEN_FILE=$(printf '%q' "$WORK/no-token.json") $(printf '%q' "$BINARY")"
ARGS=(--reps "$REPS" --duration "$DURATION" --servers "$SERVERS" --out "$OUT"
  --target "http://127.0.0.1:$PORT" --target-name quillmere --target-cmd "$TARGET_CMD")
[[ -n $QUIET_WAIT ]] && ARGS+=(--quiet-wait "$QUIET_WAIT")
ARGS+=("${EXTRA[@]}")

# Bound the whole run: per server and repetition, nine wrk runs plus warm-up, start and stop,
# and up to ten waits for a quiet machine.
IFS=',' read -r -a LIST <<<"$SERVERS"
LIMIT=$((REPS * ${#LIST[@]} * (9 * (DURATION + 25) + 10 * ${QUIET_WAIT:-60} + 90) + 120))
log "running the anchors' driver (at most $LIMIT s): ${ARGS[*]}"
(cd "$WORK/anchors" && timeout -k 30 "$LIMIT" ./run.sh "${ARGS[@]}") \
  || die "the anchors' driver failed (see $OUT)"

log "idle keep-alive connections: $IDLE_CONNS of them"
timeout -k 10 120 python3 "$HERE/idle_conns.py" --binary "$BINARY" --conns "$IDLE_CONNS" \
  --out "$OUT/idle.csv" >/dev/null || die "the idle-connection measurement failed"

python3 "$HERE/ratios.py" "$OUT" | tee "$OUT/ratios.md"
log "done: $OUT (summary.md: all servers; ratios.md: the targets)"
