#!/usr/bin/env bash
# Builds the benchmark programs (Release, build-bench/) and runs them all in
# one go on this machine, then the RPC load benchmark beside nginx and the
# /health throughput under every hostile input at once. Prints
# each program's table; the whole output is also kept in out/bench-<time>.txt.
#
#   bash scripts/bench.sh            # everything (about 11 minutes)
#   bash scripts/bench.sh chain p2p  # only bench/chain_bench and bench/p2p_bench
#   bash scripts/bench.sh load       # only the load generator: vlt bench against its
#                                    # own node, block time 1, 10,000 ML-DSA-44
#                                    # transfers, at most 60 s
#   bash scripts/bench.sh load --block-transactions 10000 --json
#                                    # the same with more options for vlt bench
#   bash scripts/bench.sh load --block-transactions 10000 --transactions 40000
#                                    # 10,000-transaction blocks: four full blocks
#                                    # (a later option replaces an earlier one)
#
# Installs what is missing first, including wrk and nginx for the load run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
VLT_BENCH_TOOLS=1 bash scripts/install-deps.sh

build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLT_TESTS=OFF >/dev/null
# The load generator alone needs only the two programs.
targets=()
[[ "${1:-}" == load ]] && targets=(--target vlt vltd)
cmake --build "$build" -j"$(nproc)" "${targets[@]}"

mkdir -p "$root/out"
log="$root/out/bench-$(date -u +%Y%m%dT%H%M%SZ).txt"
exec > >(tee "$log") 2>&1

# The load generator: real transfers through RPC into blocks, on a node that
# vlt bench starts for the run and stops afterwards.
load_run() {
  "$build/src/cmd/vlt/vlt" bench --vltd "$build/src/cmd/vltd/vltd" --block-time 1 \
    --duration 60 --transactions 10000 --keys 100 --type ml-dsa-44 --connections 16 "$@"
}

if [[ "${1:-}" == load ]]; then
  shift
  echo "# vlt bench, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
  load_run "$@"
  echo
  echo "Saved to $log"
  exit 0
fi

if [[ $# -gt 0 ]]; then
  programs=("$@")
else
  programs=()
  for src in bench/*_bench.cpp; do
    name=$(basename "$src" .cpp)
    programs+=("${name%_bench}")
  done
fi

echo "# vltd benchmarks, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
for p in "${programs[@]}"; do
  echo
  echo "## ${p}_bench"
  "$build/bench/${p}_bench" --benchmark_counters_tabular=true 2>&1 | grep -v '^\*\*\*WARNING'
done

if [[ $# -eq 0 ]]; then
  echo
  echo "## RPC load (wrk) beside nginx"
  BUILD="$build" bash bench/rpc_load.sh
  echo
  echo "## /health under every hostile input at once"
  python3 bench/attack_load.py --vltd "$build/src/cmd/vltd/vltd"
  echo
  echo "## Load generator (vlt bench)"
  load_run
fi
echo
echo "Saved to $log"
