#!/usr/bin/env bash
# CPU cost per request of the RPC server beside nginx, in the same run.
#
# On a shared machine the request rate swings with whatever else runs (wrk
# itself takes one of the cores), but the CPU a server spends per request
# does not swing much. For each target (nginx's small static reply, the node's
# GET /health, the node's JSON-RPC chain_getBlockHeight) this script runs wrk
# with keep-alive for DURATION seconds, ROUNDS times interleaved, and reads
# the user and kernel CPU time of the server's processes from /proc before and
# after each run (for nginx: its workers). It prints, per target, the median
# over the rounds of:
#   user µs/req, kernel µs/req, total µs/req, context switches per request
#   (voluntary + involuntary, from /proc/PID/status of every thread), and the
#   rate.
# The node's figures beside nginx's are the comparison to watch: at equal
# rates, a server at total cost C serves 1/C requests per CPU second.
#
# Needs wrk, nginx, python3, curl. Environment: BUILD (default build-bench),
# DURATION (default 5), CONNECTIONS (default 64), WRK_THREADS (default 2),
# ROUNDS (default 3), NODE_CONFIG_EXTRA (lines appended to the node's
# configuration).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-build-bench}
[[ "$BUILD" = /* ]] || BUILD="$root/$BUILD"
DURATION=${DURATION:-5}
CONNECTIONS=${CONNECTIONS:-64}
WRK_THREADS=${WRK_THREADS:-2}
ROUNDS=${ROUNDS:-3}
VLTD="$BUILD/src/cmd/vltd/vltd"

for tool in wrk nginx python3 curl; do
  command -v "$tool" >/dev/null || { echo "rpc_cpu: $tool not found (VLT_BENCH_TOOLS=1 scripts/install-deps.sh)" >&2; exit 1; }
done
[[ -x "$VLTD" ]] || { echo "rpc_cpu: $VLTD not built" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

source "$root/bench/rpc_servers.sh"

# --- nginx (bench/rpc_servers.sh) ------------------------------------------
nginx_port=$(free_port)
start_nginx "$nginx_port"
wait_http "http://127.0.0.1:$nginx_port/" 10 || { echo "rpc_cpu: nginx did not start" >&2; exit 1; }
nginx_workers=$(pgrep -P "$nginx_master" | tr '\n' ' ')

# --- the node ---------------------------------------------------------------
node_port=$(free_port)
write_node_config "$node_port" "${NODE_CONFIG_EXTRA:-}"
"$VLTD" -config "$tmp/node/config.yaml" -dev=false >"$tmp/node/stdout.log" 2>"$tmp/node/stderr.log" &
node_pid=$!
pids+=("$node_pid")
wait_http "http://127.0.0.1:$node_port/health" 15 || { echo "rpc_cpu: vltd did not start" >&2; cat "$tmp/node/stderr.log" >&2; exit 1; }

cat >"$tmp/post.lua" <<'EOF'
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","method":"chain_getBlockHeight","params":[],"id":1}'
wrk.headers["Content-Type"] = "application/json"
EOF

ticks() {  # pids... -> user and system clock ticks of the processes
  local u=0 s=0 pid f
  for pid in "$@"; do
    read -r -a f < <(sed 's/.*) //' "/proc/$pid/stat")
    u=$((u + f[11])) s=$((s + f[12]))
  done
  echo "$u $s"
}
switches() {  # pids... -> context switches of every thread
  local n=0 pid t v
  for pid in "$@"; do
    for t in /proc/"$pid"/task/*/status; do
      v=$(awk '/ctxt_switches/ {n += $2} END {print n}' "$t" 2>/dev/null || echo 0)
      n=$((n + v))
    done
  done
  echo "$n"
}

hz=$(getconf CLK_TCK)
# measure name url script pids... -> one line of figures
measure() {
  local name=$1 url=$2 script=$3
  shift 3
  local before after sw0 sw1 out="$tmp/wrk-$name.txt"
  read -r -a before < <(ticks "$@")
  sw0=$(switches "$@")
  local args=(-t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s")
  [[ -n "$script" ]] && args+=(-s "$script")
  wrk "${args[@]}" "$url" >"$out"
  read -r -a after < <(ticks "$@")
  sw1=$(switches "$@")
  local reqs rps
  reqs=$(awk '/requests in/ {print $1}' "$out")
  rps=$(awk '/^Requests\/sec:/ {printf "%d", $2}' "$out")
  awk -v u=$((after[0] - before[0])) -v s=$((after[1] - before[1])) -v hz="$hz" -v n="$reqs" \
      -v sw=$((sw1 - sw0)) -v rps="$rps" 'BEGIN {
    if (n <= 0) n = 1;
    printf "%.3f %.3f %.3f %.3f %d\n", 1e6 * u / hz / n, 1e6 * s / hz / n,
           1e6 * (u + s) / hz / n, sw / n, rps }'
}

median_col() {  # column file
  awk -v c="$1" '{print $c}' "$2" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}

: >"$tmp/nginx.rows"; : >"$tmp/health.rows"; : >"$tmp/rpc.rows"
# shellcheck disable=SC2086
for ((i = 0; i < ROUNDS; i++)); do
  measure nginx "http://127.0.0.1:$nginx_port/" "" $nginx_workers >>"$tmp/nginx.rows"
  measure health "http://127.0.0.1:$node_port/health" "" "$node_pid" >>"$tmp/health.rows"
  measure nginx "http://127.0.0.1:$nginx_port/" "" $nginx_workers >>"$tmp/nginx.rows"
  measure rpc "http://127.0.0.1:$node_port/" "$tmp/post.lua" "$node_pid" >>"$tmp/rpc.rows"
done

echo
echo "CPU per request, $(nproc) cores, wrk -t$WRK_THREADS -c$CONNECTIONS -d${DURATION}s keep-alive, medians of $ROUNDS runs (nginx: $((2 * ROUNDS)))"
printf '%-28s %10s %10s %10s %10s %10s\n' "server" "user µs" "kernel µs" "total µs" "ctx sw" "req/s"
row() {
  printf '%-28s %10s %10s %10s %10s %10s\n' "$1" \
    "$(median_col 1 "$2")" "$(median_col 2 "$2")" "$(median_col 3 "$2")" "$(median_col 4 "$2")" \
    "$(median_col 5 "$2")"
}
row "nginx static reply" "$tmp/nginx.rows"
row "node GET /health" "$tmp/health.rows"
row "node chain_getBlockHeight" "$tmp/rpc.rows"
