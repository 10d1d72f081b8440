#!/usr/bin/env bash
# Load benchmark of the RPC server, measured beside nginx on the same machine
# in the same run:
#   1. requests per second with keep-alive (wrk) for a small static reply from
#      nginx, for GET /health and for the JSON-RPC call chain_getBlockHeight,
#      as REPEAT interleaved pairs (nginx, then the node) whose median ratio is
#      reported, since one pair on a shared machine swings widely; then the
#      p99 latency of the same pairs at HIGH_CONNECTIONS connections;
#   2. 10,000 idle keep-alive connections held open against the node, and the
#      node's resident memory before and while they are held; then the same
#      for 10,000 idle WebSocket connections, against a freshly started node
#      (so memory freed by the first run does not hide the second's cost).
# Targets: the node at least 0.9x nginx's rate (median of the pairs), p99 at
# HIGH_CONNECTIONS within 2x of nginx's; either kind of idle connections under
# 200 MiB resident. nginx runs as many workers as the node has I/O threads
# (one per core).
# The node runs with enable_cors (WebSocket clients admitted) and
# rpc_max_connections above IDLE, so its connection cap does not interfere.
#
# The node is the built vltd, started with a temporary configuration and data
# directory. If that vltd does not serve /health (an older build without the
# RPC stage), the stand-in server of bench/rpc_bench.cpp (`rpc_bench --serve`,
# the same HTTP stack with the height from a counter) is measured instead, and
# the table says so.
#
# Needs wrk, nginx (VLT_BENCH_TOOLS=1 scripts/install-deps.sh), python3 and
# curl. Environment: BUILD (build directory, default build), DURATION (seconds
# per wrk run, default 10), CONNECTIONS (wrk connections, default 64),
# WRK_THREADS (default 2), REPEAT (pairs per figure, default 3),
# HIGH_CONNECTIONS (default 1000), IDLE (idle connections, default 10000),
# IDLE_ONLY=1 (only the idle-connection memory figures: no wrk, no nginx).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-build}
[[ "$BUILD" = /* ]] || BUILD="$root/$BUILD"
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-2}
IDLE=${IDLE:-10000}
REPEAT=${REPEAT:-3}
HIGH_CONNECTIONS=${HIGH_CONNECTIONS:-1000}
IDLE_ONLY=${IDLE_ONLY:-0}
VLTD="$BUILD/src/cmd/vltd/vltd"
STANDIN="$BUILD/bench/rpc_bench"

tools=(python3 curl)
[[ "$IDLE_ONLY" = 1 ]] || tools+=(wrk nginx)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "rpc_load: $tool not found (VLT_BENCH_TOOLS=1 scripts/install-deps.sh)" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  exec 9>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

source "$root/bench/rpc_servers.sh"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# Idle connections need a descriptor each, in the node and in the client.
hard=$(ulimit -Hn)
if [[ "$hard" != unlimited ]] && ((hard < IDLE + 200)); then
  echo "rpc_load: the descriptor limit ($hard) is below $IDLE idle connections" >&2
  exit 1
fi
ulimit -n "$hard"

if [[ "$IDLE_ONLY" != 1 ]]; then
# --- nginx with a small static reply ---------------------------------------
nginx_port=$(free_port)
start_nginx "$nginx_port" "worker_rlimit_nofile $((HIGH_CONNECTIONS * 2 + 100));"
wait_http "http://127.0.0.1:$nginx_port/" 10 || { echo "rpc_load: nginx did not start" >&2; cat "$tmp/nginx/error.log" >&2; exit 1; }
fi

# --- the node ---------------------------------------------------------------
node_port=$(free_port)
node_kind="vltd"
node_pid=""
mkdir -p "$tmp/node"

start_node() {  # starts the node (or the stand-in) on node_port with a fresh data directory
  rm -rf "$tmp/node/data"
  write_node_config "$node_port" "rpc_max_connections: $((IDLE + HIGH_CONNECTIONS + 1000))"
  node_pid=""
  if [[ -x "$VLTD" && "$node_kind" = vltd ]]; then
    "$VLTD" -config "$tmp/node/config.yaml" -dev=false >"$tmp/node/stdout.log" 2>"$tmp/node/stderr.log" &
    node_pid=$!
    pids+=("$node_pid")
    if ! wait_http "http://127.0.0.1:$node_port/health" 15; then
      kill "$node_pid" 2>/dev/null || true
      wait "$node_pid" 2>/dev/null || true
      node_pid=""
    fi
  fi
  if [[ -z "$node_pid" ]]; then
    [[ -x "$STANDIN" ]] || { echo "rpc_load: neither $VLTD nor $STANDIN serves RPC" >&2; exit 1; }
    node_kind="stand-in (rpc_bench --serve)"
    "$STANDIN" --serve "$node_port" >"$tmp/node/stdout.log" 2>"$tmp/node/stderr.log" &
    node_pid=$!
    pids+=("$node_pid")
    wait_http "http://127.0.0.1:$node_port/health" 15 || { echo "rpc_load: stand-in did not start" >&2; cat "$tmp/node/stderr.log" >&2; exit 1; }
  fi
}

stop_node() {
  kill "$node_pid" 2>/dev/null || true
  wait "$node_pid" 2>/dev/null || true
}

start_node

if [[ "$IDLE_ONLY" != 1 ]]; then
# --- throughput -------------------------------------------------------------
cat >"$tmp/post.lua" <<'EOF'
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","method":"chain_getBlockHeight","params":[],"id":1}'
wrk.headers["Content-Type"] = "application/json"
EOF

run_wrk() {  # name connections url [script] -> "req/s p50 p99 errors"
  local out="$tmp/wrk-$1.txt"
  local args=(-t"$WRK_THREADS" -c"$2" -d"${DURATION}s" --latency)
  [[ $# -ge 4 ]] && args+=(-s "$4")
  wrk "${args[@]}" "$3" >"$out"
  local rps p50 p99 errors
  rps=$(awk '/^Requests\/sec:/ {printf "%d", $2}' "$out")
  p50=$(awk '$1 == "50%" {print $2}' "$out")
  p99=$(awk '$1 == "99%" {print $2}' "$out")
  errors=$(awk '/Non-2xx|Socket errors/ {print}' "$out" | tr '\n' ' ')
  echo "$rps $p50 $p99 ${errors:-}"
}

ms() {  # a wrk latency ("850.00us", "12.3ms", "1.2s") in milliseconds
  awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0; else if (t ~ /s$/) v *= 1000; printf "%.3f", v }'
}
median() { sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# pairs name url [script]: REPEAT interleaved runs of nginx and the node at
# CONNECTIONS, then at HIGH_CONNECTIONS. Sets <name>_rps (the node's median),
# <name>_ratio (median of node/nginx rates), <name>_p99 and nginx_<name>_p99
# (medians at HIGH_CONNECTIONS, ms) and <name>_err.
pairs() {
  local name=$1 url=$2 script=${3:-} ratios=() rates=() p99s=() nginx_p99s=() n node i
  for ((i = 0; i < REPEAT; i++)); do
    read -r n _ _ _ < <(run_wrk "nginx-$name" "$CONNECTIONS" "http://127.0.0.1:$nginx_port/")
    read -r node _ _ err < <(run_wrk "$name" "$CONNECTIONS" "$url" ${script:+"$script"})
    rates+=("$node")
    ratios+=("$(awk -v a="$node" -v b="$n" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')")
    printf -v "${name}_err" '%s' "$err"
  done
  for ((i = 0; i < REPEAT; i++)); do
    read -r _ _ n _ < <(run_wrk "nginx-$name-high" "$HIGH_CONNECTIONS" "http://127.0.0.1:$nginx_port/")
    read -r _ _ node _ < <(run_wrk "$name-high" "$HIGH_CONNECTIONS" "$url" ${script:+"$script"})
    nginx_p99s+=("$(ms "$n")")
    p99s+=("$(ms "$node")")
  done
  printf -v "${name}_rps" '%s' "$(printf '%s\n' "${rates[@]}" | median)"
  printf -v "${name}_ratio" '%s' "$(printf '%s\n' "${ratios[@]}" | median)"
  printf -v "${name}_p99" '%s' "$(printf '%s\n' "${p99s[@]}" | median)"
  printf -v "nginx_${name}_p99" '%s' "$(printf '%s\n' "${nginx_p99s[@]}" | median)"
}

pairs health "http://127.0.0.1:$node_port/health"
pairs rpc "http://127.0.0.1:$node_port/" "$tmp/post.lua"
fi

# --- idle connections -------------------------------------------------------
measure_idle() {  # kind (http|ws); sets rss_before and rss_held
  local kind=$1
  rss_before=$(rss_kib "$node_pid")
  rm -f "$tmp/hold"
  mkfifo "$tmp/hold"
  python3 "$root/bench/idle_connections.py" "$node_port" "$IDLE" "$kind" <"$tmp/hold" >"$tmp/idle.out" 2>"$tmp/idle.err" &
  local idle_pid=$!
  pids+=("$idle_pid")
  exec 9>"$tmp/hold"
  local deadline=$((SECONDS + 120))
  until grep -q '^alive' "$tmp/idle.out" 2>/dev/null; do
    if ! kill -0 "$idle_pid" 2>/dev/null || ((SECONDS > deadline)); then
      echo "rpc_load: idle $kind connection client failed" >&2
      cat "$tmp/idle.err" >&2
      exit 1
    fi
    sleep 0.2
  done
  rss_held=$(rss_kib "$node_pid")
  exec 9>&-
  wait "$idle_pid" 2>/dev/null || true
}

measure_idle http
http_before=$rss_before http_held=$rss_held
stop_node
start_node
measure_idle ws
ws_before=$rss_before ws_held=$rss_held

# --- report -----------------------------------------------------------------
pct() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.0f%%", 100 * a / b; else print "-" }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
per_conn() { awk -v a="$2" -v b="$1" -v n="$IDLE" 'BEGIN { printf "%.1f KiB", (a - b) / n }'; }
idle_ok() { awk -v k="$1" 'BEGIN { print (k < 200 * 1024) ? "ok" : "ABOVE TARGET" }'; }

echo
if [[ "$IDLE_ONLY" != 1 ]]; then
  echo "RPC load, $(nproc) cores, wrk -t$WRK_THREADS -d${DURATION}s keep-alive, $REPEAT interleaved pairs each (medians); node: $node_kind"
  printf '%-32s %10s %14s %16s %16s  %s\n' "target" "req/s" "vs nginx" "p99 @$HIGH_CONNECTIONS" "nginx p99" "verdict"
  verdict() {  # ratio p99 nginx_p99
    awk -v r="$1" -v p="$2" -v n="$3" 'BEGIN { v = (r >= 0.9) ? "rate ok" : "rate BELOW 0.9x"; v = v ", " ((p <= 2 * n) ? "p99 ok" : "p99 ABOVE 2x"); print v }'
  }
  printf '%-32s %10s %14s %16s %16s  %s\n' "node GET /health (-c$CONNECTIONS)" "$health_rps" "${health_ratio}x" "${health_p99} ms" "${nginx_health_p99} ms" "$(verdict "$health_ratio" "$health_p99" "$nginx_health_p99") ${health_err}"
  printf '%-32s %10s %14s %16s %16s  %s\n' "node chain_getBlockHeight" "$rpc_rps" "${rpc_ratio}x" "${rpc_p99} ms" "${nginx_rpc_p99} ms" "$(verdict "$rpc_ratio" "$rpc_p99" "$nginx_rpc_p99") ${rpc_err}"
  echo
fi
echo "Idle connections held open, $IDLE of each kind; node: $node_kind"
printf '%-34s %12s %12s %12s  %s\n' "idle connections" "RSS before" "RSS held" "per conn" "verdict"
printf '%-34s %12s %12s %12s  %s\n' "HTTP keep-alive, after one request" "$(mib "$http_before")" "$(mib "$http_held")" "$(per_conn "$http_before" "$http_held")" "$(idle_ok "$http_held") (target < 200 MiB)"
printf '%-34s %12s %12s %12s  %s\n' "WebSocket, after the handshake" "$(mib "$ws_before")" "$(mib "$ws_held")" "$(per_conn "$ws_before" "$ws_held")" "$(idle_ok "$ws_held") (target < 200 MiB)"
