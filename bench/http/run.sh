#!/usr/bin/env bash
# Measures one HTTP server on loopback: start-up time, idle and peak memory, and wrk load on
# GET /health and POST /mcp (ping, tools/list) at 1, 8 and 64 connections. The server is the
# built service, or one of the comparison servers of bench/servers (compare.sh runs them all).
# Writes summary.md (also printed), results.csv (one row per wrk run), process.csv and bodies.csv
# to the results directory, with the server's log, the wrk outputs and the checked reply bodies.
set -euo pipefail
export LC_ALL=C # EPOCHREALTIME and printf must use "." as the decimal point

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)

usage() {
  cat <<'EOF'
usage: bench/http/run.sh [options]
  --server NAME     quillmere (default), or a comparison server of bench/servers: go-baseline,
                    nginx, peer-sdk (the MCP SDK's McpServer), peer-sdk-raw (its low-level Server)
  --binary PATH     the service's binary (default: build/release/quillmere of this checkout)
  --duration S      seconds per recorded wrk run (default 10)
  --out DIR         results directory (default: bench/results/http-<UTC time>)
  --warmup S        seconds of unrecorded wrk at 8 connections per endpoint (default 1; 0 = none)
  --conns "LIST"    connection counts (default "1 8 64")
  --startups N      start-up samples, the last one being the server that is loaded (default 5)
  --endpoints LIST  from: health ping tools_list (default all three)
  --quiet-wait S    before each start and each recorded wrk run, wait up to S s for a quiet
                    machine: busy CPU over 0.5 s below --quiet-pct (default 10) % of all cores
                    (default 0: never wait)
  --idle-conns N    for the service: N idle keep-alive connections on a fresh server after the
                    load (idle_conns.py; default 10000; 0 = skip)
  -h, --help        this text
The service runs without MCP_API_KEY and with a token file that does not exist, so it serves
the benchmark's requests as an unconnected service. Every server listens on 127.0.0.1 only and
is stopped by its PID (SIGTERM, then SIGKILL after 5 s); memory and CPU are summed over its
process tree (nginx: master and workers). Every wrk and curl call has a time limit.
EOF
}

DURATION=10
BINARY="$REPO/build/release/quillmere"
OUT=""
WARMUP=1
STARTUPS=5
CONNS="1 8 64"
MAX_THREADS=2
ENDPOINTS="health ping tools_list"
SERVER=quillmere
QUIET_WAIT=0
QUIET_PCT=10
IDLE_CONNS=10000
SERVERS_DIR="$HERE/../servers"
# The catalogue the service answers, which nginx and peer-sdk-raw serve as it is.
CATALOGUE="$REPO/tests/fixtures/tools-list.json"

while [[ $# -gt 0 ]]; do
  case "$1" in
    --server) SERVER=$2; shift 2 ;;
    --binary) BINARY=$2; shift 2 ;;
    --duration) DURATION=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --warmup) WARMUP=$2; shift 2 ;;
    --conns) CONNS=$2; shift 2 ;;
    --startups) STARTUPS=$2; shift 2 ;;
    --endpoints) ENDPOINTS=$2; shift 2 ;;
    --quiet-wait) QUIET_WAIT=$2; shift 2 ;;
    --quiet-pct) QUIET_PCT=$2; shift 2 ;;
    --idle-conns) IDLE_CONNS=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done

log() { printf '[%s] %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }

[[ $DURATION =~ ^[1-9][0-9]*$ ]] || die "--duration must be a whole number of seconds"
[[ $WARMUP =~ ^[0-9]+$ ]] || die "--warmup must be a whole number of seconds"
[[ $STARTUPS =~ ^[1-9][0-9]*$ ]] || die "--startups must be a positive whole number"
for c in $CONNS; do [[ $c =~ ^[1-9][0-9]*$ ]] || die "--conns: bad count $c"; done
for ep in $ENDPOINTS; do [[ $ep =~ ^(health|ping|tools_list)$ ]] || die "--endpoints: unknown $ep"; done
[[ $QUIET_WAIT =~ ^[0-9]+$ ]] || die "--quiet-wait must be a whole number of seconds"
[[ $QUIET_PCT =~ ^[1-9][0-9]?$ ]] || die "--quiet-pct must be a whole number from 1 to 99"
[[ $IDLE_CONNS =~ ^[0-9]+$ ]] || die "--idle-conns must be a whole number"
for tool in wrk curl python3 timeout; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/bootstrap --bench installs it)"
done
case "$SERVER" in
  quillmere)
    [[ -x $BINARY ]] || die "no executable at $BINARY (cmake --preset release && cmake --build --preset release)"
    BINARY=$(cd "$(dirname "$BINARY")" && pwd)/$(basename "$BINARY")
    ;;
  go-baseline)
    command -v go >/dev/null || die "go is missing (scripts/bootstrap --bench installs golang-go)"
    BINARY="$REPO/build/bench-servers/go-baseline"
    # Standard library only: the build needs no module download.
    (cd "$SERVERS_DIR/go-baseline" && GOPROXY=off go build -o "$BINARY" .) \
      || die "the Go responder does not build"
    ;;
  nginx)
    command -v nginx >/dev/null || die "nginx is missing (scripts/bootstrap --bench installs it)"
    BINARY=$(command -v nginx)
    NGINX_MODULES=/usr/lib/nginx/modules
    [[ -f $NGINX_MODULES/ngx_http_echo_module.so ]] \
      || die "nginx's echo module is missing (scripts/bootstrap --bench installs libnginx-mod-http-echo)"
    [[ -f $CATALOGUE ]] || die "no catalogue at $CATALOGUE"
    ;;
  peer-sdk | peer-sdk-raw)
    command -v node >/dev/null || die "node is missing (scripts/bootstrap --bench installs it)"
    [[ -d $SERVERS_DIR/sdk/node_modules/@modelcontextprotocol/sdk ]] \
      || die "the MCP SDK is not installed in bench/servers/sdk (scripts/bootstrap --bench runs npm ci there)"
    [[ -f $CATALOGUE ]] || die "no catalogue at $CATALOGUE"
    BINARY="$(cd "$SERVERS_DIR/sdk" && pwd)/server.mjs"
    ;;
  *) die "--server: unknown server $SERVER (quillmere, go-baseline, nginx, peer-sdk, peer-sdk-raw)" ;;
esac
[[ $SERVER == quillmere ]] || IDLE_CONNS=0 # idle_conns.py starts the service only

[[ -n $OUT ]] || OUT="$REPO/bench/results/http-$(date -u +%Y%m%dT%H%M%SZ)"
mkdir -p "$OUT/wrk" "$OUT/bodies"
OUT=$(cd "$OUT" && pwd)
SERVER_LOG="$OUT/server.log"
RESULTS="$OUT/results.csv"
PROCESS="$OUT/process.csv"

# A fifo opened read-write never delivers data, so `read -t` on it sleeps without a fork.
rm -f "$OUT/.nap"
mkfifo "$OUT/.nap"
exec {NAPFD}<>"$OUT/.nap"
rm -f "$OUT/.nap"
nap() { read -r -t "$1" -u "$NAPFD" || true; }

# Microseconds since the epoch, from bash's clock (no fork).
nowUs() { local t=$EPOCHREALTIME; echo $((10#${t%.*} * 1000000 + 10#${t#*.})); }

# A port outside the kernel's ephemeral range, so tests binding port 0 cannot take it meanwhile.
freePort() {
  python3 - <<'PY'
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
}

# One GET /health over /dev/tcp, without forking: succeeds on a 200 status line.
healthOk() {
  local line
  { exec {fd}<>"/dev/tcp/127.0.0.1/$PORT"; } 2>/dev/null || return 1
  if { printf 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&"$fd"; } 2>/dev/null \
    && IFS= read -r -t 2 -u "$fd" line; then
    exec {fd}>&-
    [[ $line == "HTTP/1.1 200"* ]]
    return
  fi
  exec {fd}>&-
  return 1
}

alive() { # a zombie counts as gone
  local st
  { read -r st <"/proc/$1/stat"; } 2>/dev/null || return 1
  st=${st##*) }
  [[ ${st%% *} != Z ]]
}

processTree() { # PID -> PID and all its descendants, one a line
  local child children kids
  echo "$1"
  for children in /proc/"$1"/task/*/children; do
    kids=()
    # The list has no final newline, so read reports end of file after filling it.
    { read -r -a kids <"$children"; } 2>/dev/null || true
    for child in "${kids[@]}"; do processTree "$child"; done
  done
}

statusField() { # FIELD PID -> value in kB from /proc/*/status, summed over the process tree
  local key value rest p total="" found
  for p in $(processTree "$2"); do
    found=""
    { while read -r key value rest; do
      [[ $key == "$1:" ]] && { found=$value; break; }
    done <"/proc/$p/status"; } 2>/dev/null || true
    [[ -n $found ]] && total=$((${total:-0} + found))
  done
  echo "$total"
}

processTicks() { # PID -> utime + stime of all threads of the process tree, in clock ticks
  local st p total=0
  for p in $(processTree "$1"); do
    { read -r st <"/proc/$p/stat"; } 2>/dev/null || continue
    st=${st##*) }
    # shellcheck disable=SC2086 # split the fields on purpose
    set -- $st
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}

processFaults() { # PID -> minor page faults of all threads of the process tree so far
  local st p total=0
  for p in $(processTree "$1"); do
    { read -r st <"/proc/$p/stat"; } 2>/dev/null || continue
    st=${st##*) }
    # shellcheck disable=SC2086 # split the fields on purpose
    set -- $st
    total=$((total + ${8}))
  done
  echo "$total"
}

machineBusyTicks() { # busy time of all cores: user nice system irq softirq steal
  local user nice system irq softirq steal
  read -r _ user nice system _ _ irq softirq steal _ </proc/stat
  echo $((user + nice + system + irq + softirq + steal))
}

CLK_TCK=$(getconf CLK_TCK)
NCPU=$(nproc)
quietGate() { # waits, at most QUIET_WAIT s, until the machine's busy CPU is below QUIET_PCT %
  local start=${EPOCHREALTIME%.*} b0 b1 pct waited=0
  ((QUIET_WAIT > 0)) || return 0
  while :; do
    b0=$(machineBusyTicks)
    nap 0.5
    b1=$(machineBusyTicks)
    pct=$(((b1 - b0) * 100 / (CLK_TCK * NCPU / 2)))
    ((pct < QUIET_PCT)) && break
    if ((${EPOCHREALTIME%.*} - start >= QUIET_WAIT)); then
      log "the machine is still busy (${pct} % of all cores); going on"
      break
    fi
    waited=1
  done
  ((waited == 0)) || log "waited $((${EPOCHREALTIME%.*} - start)) s for a quiet machine"
}

CHILD_CENTIS=0
childTicks() { # sets CHILD_CENTIS: user + system time of this shell's reaped children (wrk)
  local u s
  # Not in a command substitution: a subshell would report its own children.
  times >"$OUT/.times"
  { read -r _; read -r u s; } <"$OUT/.times"
  CHILD_CENTIS=$(($(toCentis "$u") + $(toCentis "$s")))
}
toCentis() { # "1m2.345s" -> 6234
  [[ $1 =~ ^([0-9]+)m([0-9]+)\.([0-9]{2}) ]] || { echo 0; return; }
  echo $((10#${BASH_REMATCH[1]} * 6000 + 10#${BASH_REMATCH[2]} * 100 + 10#${BASH_REMATCH[3]}))
}

SERVER_PID=""
stopServer() {
  local pid=$SERVER_PID i
  [[ -n $pid ]] || return 0
  SERVER_PID=""
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do alive "$pid" || break; nap 0.05; done
  if alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
}
trap stopServer EXIT
trap 'exit 130' INT TERM

bodyFor() {
  case "$1" in
    health) echo "" ;;
    ping) echo '{"jsonrpc":"2.0","id":1,"method":"ping"}' ;;
    tools_list) echo '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' ;;
  esac
}
urlFor() { if [[ $1 == health ]]; then echo "$BASE/health"; else echo "$BASE/mcp"; fi; }

checkReply() { # ENDPOINT: fetch once with curl, fail unless 200 with the expected content
  local ep=$1 body meta file="$OUT/bodies/$1.json"
  body=$(bodyFor "$ep")
  if [[ -z $body ]]; then
    meta=$(curl -s -m 5 -o "$file" -w '%{http_code} %{content_type}' "$(urlFor "$ep")") || true
  else
    meta=$(curl -s -m 5 -o "$file" -w '%{http_code} %{content_type}' -X POST \
      -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
      -H 'MCP-Protocol-Version: 2025-06-18' --data-binary "$body" "$(urlFor "$ep")") || true
  fi
  [[ ${meta%% *} == 200 ]] || die "$ep: expected status 200, got '${meta:-no reply}' (body in $file)"
  python3 - "$ep" "$file" <<'PY' || die "$ep: unexpected reply (body in $file)"
import json, sys
ep, path = sys.argv[1:3]
reply = json.load(open(path))
if ep == "health":
    ok = reply.get("ok") is True and reply.get("service") == "quillmere"
elif ep == "ping":
    ok = reply.get("id") == 1 and reply.get("result") == {}
else:
    ok = reply.get("id") == 1 and [t["name"] for t in reply["result"]["tools"]] == [
        "basecamp_list_projects", "basecamp_find_project", "basecamp_get_open_todos",
        "basecamp_get_overdue_todos", "basecamp_get_recent_messages",
        "basecamp_get_recent_activity", "basecamp_project_status"]
sys.exit(0 if ok else 1)
PY
  echo "$ep,${meta%% *},$(wc -c <"$file"),\"${meta#* }\"" >>"$OUT/bodies.csv"
  log "$ep: reply checked (${meta#* }, $(wc -c <"$file") B)"
}

WRK_LINE=""
runWrk() { # ENDPOINT CONNS SECONDS OUTFILE -> sets WRK_LINE to wrk's RESULT line
  local ep=$1 c=$2 seconds=$3 file=$4 threads
  threads=$((c < MAX_THREADS ? c : MAX_THREADS)) # wrk refuses fewer connections than threads
  QUILLMERE_BODY=$(bodyFor "$ep") timeout -k 5 $((seconds + 20)) \
    wrk -t"$threads" -c"$c" -d"${seconds}s" --timeout 2s --latency -s "$HERE/request.lua" \
    "$(urlFor "$ep")" >"$file" 2>&1 || true
  WRK_LINE=$(grep -m1 '^RESULT ' "$file" || true)
}

# ---------------------------------------------------------------- machine facts
{
  echo "date_utc=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "nproc=$(nproc)"
  echo "kernel=$(uname -sr) $(uname -m)"
  echo "cpu=$(awk -F': ' '/^model name/{print $2; exit}' /proc/cpuinfo)"
  echo "mem_gib=$(awk '/^MemTotal:/{printf "%.0f", $2/1048576}' /proc/meminfo)"
  echo "wrk=$(wrk -v 2>&1 | awk 'NR==1{print $2}')"
  echo "server=$SERVER"
  echo "binary=$BINARY"
  case "$SERVER" in
    go-baseline) echo "go=$(go version | awk '{print $3}')" ;;
    nginx) echo "nginx=$(nginx -v 2>&1 | sed 's/^.*nginx\///')" ;;
    peer-sdk | peer-sdk-raw)
      echo "node=$(node --version)"
      for package in @modelcontextprotocol/sdk express zod; do
        echo "$package=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["version"])' \
          "$SERVERS_DIR/sdk/node_modules/$package/package.json")"
      done
      ;;
  esac
  echo "commit=$(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo -)$(git -C "$REPO" diff --quiet HEAD 2>/dev/null || echo ' (uncommitted changes)')"
  echo "matrix=duration ${DURATION}s, conns [$CONNS], threads min(2,conns), warm-up ${WARMUP}s/endpoint"
} >"$OUT/machine.txt"

# ---------------------------------------------------------------- start-up and idle memory
nginxConfig() { # PORT -> writes $OUT/nginx/nginx.conf for that port
  mkdir -p "$OUT/nginx/tmp"
  python3 - "$SERVERS_DIR/nginx/nginx.conf.in" "$OUT/nginx" "$1" "$NGINX_MODULES" "$CATALOGUE" <<'PY'
import sys
template, directory, port, modules, catalogue = sys.argv[1:6]
reply = '{"jsonrpc":"2.0","id":1,"result":{"tools":' + open(catalogue).read().strip() + '}}'
# It goes into a single-quoted nginx string, where these would end it or name a variable.
if any(c in reply for c in "'\\$"):
    sys.exit("the catalogue holds a quote, backslash or dollar sign: nginx cannot serve it as it is")
text = open(template).read()
for key, value in (("@PORT@", port), ("@DIR@", directory), ("@MODULES@", modules),
                   ("@TOOLS_LIST@", reply)):
    text = text.replace(key, value)
open(f"{directory}/nginx.conf", "w").write(text)
PY
}

launch() { # LOGFILE: starts the server on $PORT in the background
  local logfile=$1
  case "$SERVER" in
    quillmere)
      env -u MCP_API_KEY PORT="$PORT" TOKEN_FILE="$OUT/no-token.json" "$BINARY" \
        >>"$OUT/server.stdout" 2>"$logfile" {NAPFD}>&- &
      ;;
    go-baseline) env PORT="$PORT" "$BINARY" >>"$OUT/server.stdout" 2>"$logfile" {NAPFD}>&- & ;;
    # Its own master in the foreground, never the system's nginx.
    nginx)
      nginx -e "$OUT/nginx/error.log" -c "$OUT/nginx/nginx.conf" -p "$OUT/nginx" \
        >>"$OUT/server.stdout" 2>"$logfile" {NAPFD}>&- &
      ;;
    peer-sdk | peer-sdk-raw)
      local api=mcpserver
      [[ $SERVER == peer-sdk ]] || api=server
      env PORT="$PORT" SDK_API="$api" CATALOGUE_FILE="$CATALOGUE" node "$BINARY" \
        >>"$OUT/server.stdout" 2>"$logfile" {NAPFD}>&- &
      ;;
  esac
  SERVER_PID=$!
}

STARTUP_US=0
startServer() { # LOGFILE: start on a fresh port, set SERVER_PID, BASE and STARTUP_US
  local logfile=$1 t0 t1 deadline
  PORT=$(freePort)
  [[ -n $PORT ]] || die "no free loopback port found"
  BASE="http://127.0.0.1:$PORT"
  [[ $SERVER != nginx ]] || nginxConfig "$PORT" || die "cannot write the nginx configuration"
  quietGate
  # Nothing in the polling loop forks: a fork would compete with the starting server for the CPU.
  t0=$(nowUs)
  deadline=$((${EPOCHREALTIME%.*} + 30)) # 30 s: a busy machine, not a hang, is the usual cause
  launch "$logfile"
  until healthOk; do
    alive "$SERVER_PID" || { SERVER_PID=""; die "server exited during start-up (see $logfile)"; }
    ((${EPOCHREALTIME%.*} < deadline)) || die "no 200 on GET /health within 30 s"
    nap 0.001
  done
  t1=$(nowUs)
  STARTUP_US=$((t1 - t0))
}

log "results in $OUT; $STARTUPS start-ups of $SERVER ($BINARY)"
startups=()
for ((i = 1; i < STARTUPS; i++)); do
  startServer "$OUT/startup-$i.log"
  startups+=("$STARTUP_US")
  stopServer
done
startServer "$SERVER_LOG"
startups+=("$STARTUP_US")
read -r STARTUP_MEDIAN_US STARTUP_MIN_US STARTUP_MAX_US < <(printf '%s\n' "${startups[@]}" | sort -n \
  | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)), v[1], v[NR]}')
nap 1
IDLE_KB=$(statusField VmRSS "$SERVER_PID")
IDLE_ANON_KB=$(statusField RssAnon "$SERVER_PID") # the process's own memory
IDLE_FILE_KB=$(statusField RssFile "$SERVER_PID") # mapped files: mostly shared libraries
log "pid $SERVER_PID on port $PORT: start-up median $STARTUP_MEDIAN_US us (${startups[*]}), idle RSS $IDLE_KB kB"

# ---------------------------------------------------------------- replies, warm-up, load
echo "endpoint,status,body_bytes,content_type" >"$OUT/bodies.csv"
for ep in $ENDPOINTS; do checkReply "$ep"; done
if ((WARMUP > 0)); then
  for ep in $ENDPOINTS; do runWrk "$ep" 8 "$WARMUP" "$OUT/wrk/warmup-$ep.txt"; done
fi

echo "endpoint,conns,threads,duration_s,requests,rps,p50_us,p90_us,p99_us,max_us,bytes,err_connect,err_read,err_write,err_status,err_timeout,server_cpu_s,cpu_us_per_req,wrk_cpu_s,foreign_cpu_pct,faults_per_req" >"$RESULTS"
for ep in $ENDPOINTS; do
  for c in $CONNS; do
    threads=$((c < MAX_THREADS ? c : MAX_THREADS))
    quietGate
    childTicks; wrk0=$CHILD_CENTIS; srv0=$(processTicks "$SERVER_PID"); pf0=$(processFaults "$SERVER_PID"); busy0=$(machineBusyTicks); w0=$(nowUs)
    runWrk "$ep" "$c" "$DURATION" "$OUT/wrk/$ep-c$c.txt"
    w1=$(nowUs); busy1=$(machineBusyTicks); srv1=$(processTicks "$SERVER_PID"); pf1=$(processFaults "$SERVER_PID"); childTicks; wrk1=$CHILD_CENTIS
    alive "$SERVER_PID" || { SERVER_PID=""; die "server died during $ep c=$c (see $SERVER_LOG)"; }
    [[ -n $WRK_LINE ]] || die "wrk gave no result for $ep c=$c (see $OUT/wrk/$ep-c$c.txt)"
    declare -A r=()
    for kv in ${WRK_LINE#RESULT }; do r[${kv%%=*}]=${kv#*=}; done
    awk -v ep="$ep" -v c="$c" -v t="$threads" -v tck="$CLK_TCK" -v ncpu="$NCPU" \
      -v req="${r[requests]}" -v dur="${r[duration_s]}" -v p50="${r[p50_us]}" \
      -v p90="${r[p90_us]}" -v p99="${r[p99_us]}" -v max="${r[max_us]}" -v bytes="${r[bytes]}" \
      -v ec="${r[err_connect]}" -v er="${r[err_read]}" -v ew="${r[err_write]}" \
      -v es="${r[err_status]}" -v et="${r[err_timeout]}" \
      -v srv=$((srv1 - srv0)) -v busy=$((busy1 - busy0)) -v wrkc=$((wrk1 - wrk0)) \
      -v wall=$((w1 - w0)) -v faults=$((pf1 - pf0)) 'BEGIN {
        srv_s = srv / tck; wrk_s = wrkc / 100; busy_s = busy / tck
        foreign = (busy_s - srv_s - wrk_s) * 100 / (ncpu * wall / 1e6)
        printf "%s,%s,%s,%s,%s,%.1f,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%.2f,%.2f,%.2f,%.1f,%.3f\n",
          ep, c, t, dur, req, (dur > 0 ? req / dur : 0), p50, p90, p99, max, bytes,
          ec, er, ew, es, et, srv_s, (req > 0 ? srv_s * 1e6 / req : 0), wrk_s, foreign,
          (req > 0 ? faults / req : 0)
      }' >>"$RESULTS"
    log "$ep c=$c: $(tail -1 "$RESULTS" | awk -F, '{printf "%s req/s, p50 %s us, p99 %s us, %s us CPU/req, %s faults/req, errors %d, foreign CPU %s%%", $6, $7, $9, $18, $21, $12+$13+$14+$15+$16, $20}')"
    unset r
  done
done

# ---------------------------------------------------------------- peak memory, stop
PEAK_KB=$(statusField VmHWM "$SERVER_PID")
AFTER_KB=$(statusField VmRSS "$SERVER_PID")
stopServer
rm -f "$OUT/.times"
LOG_LINES=$(grep -c -E '^[0-9/]{10} [0-9:]{8} (GET|POST) ' "$SERVER_LOG" || true)
echo "startup_us,startup_min_us,startup_max_us,startups,idle_rss_kb,idle_rss_anon_kb,idle_rss_file_kb,peak_rss_kb,after_rss_kb,request_log_lines" >"$PROCESS"
echo "$STARTUP_MEDIAN_US,$STARTUP_MIN_US,$STARTUP_MAX_US,$STARTUPS,$IDLE_KB,$IDLE_ANON_KB,$IDLE_FILE_KB,$PEAK_KB,$AFTER_KB,$LOG_LINES" >>"$PROCESS"

# ---------------------------------------------------------------- idle keep-alive connections
if ((IDLE_CONNS > 0)); then
  log "$IDLE_CONNS idle keep-alive connections on a fresh server"
  timeout -k 10 120 python3 "$HERE/idle_conns.py" --binary "$BINARY" --conns "$IDLE_CONNS" \
    --out "$OUT/idle.csv" >/dev/null || die "the idle-connection measurement failed"
  log "idle connections: $(tail -1 "$OUT/idle.csv" | awk -F, '{printf "%s %% of a core, %s B each, %s kB over idle 10 s after closing", $5, $6, $7}')"
fi

python3 "$HERE/summary.py" "$OUT" | tee "$OUT/summary.md"
log "done: $OUT"
