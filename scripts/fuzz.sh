#!/usr/bin/env bash
# Builds every libFuzzer target in fuzz/ (clang, ASan + UBSan) and runs each
# for a fixed time, as many side by side as there are cores ($FUZZ_PARALLEL).
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target defaults to $FUZZ_SECONDS or 60. Without TARGETs, every
# fuzz/<name>_fuzz.cpp is built and run. The working corpus of a target is
# fuzz/corpus-<name>_fuzz/ (not committed); it is seeded on first use from
# fuzz/seeds/<name>_fuzz/ when that folder exists, and for the JSON targets
# from the inputs in tests/data/ledger-json.json; fuzz/<name>_fuzz.dict is
# passed as a dictionary when present. Crash inputs are written to
# <build>/artifacts/<target>/. Exits 1 when any target failed to build or
# found a failure.
#
# The build is build-fuzz/ (clang, fuzz targets only) unless FUZZ_BUILD_DIR
# names another: CI points it at build-asan/ of `scripts/test.sh --sanitize`,
# which holds the fuzz targets already.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
if [[ $# -gt 0 && "$1" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
build=${FUZZ_BUILD_DIR:-build-fuzz}

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for src in fuzz/*_fuzz.cpp; do
    [[ -e "$src" ]] && targets+=("$(basename "$src" .cpp)")
  done
fi
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "fuzz: no targets in fuzz/" >&2
  exit 1
fi

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DVLT_FUZZ=ON \
    -DVLT_TESTS=OFF -DVLT_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
elif ! grep -q '^VLT_FUZZ:BOOL=ON$' "$build/CMakeCache.txt"; then
  # An existing clang build without the fuzz targets: add them.
  cmake -S . -B "$build" -DVLT_FUZZ=ON >/dev/null
fi

# Seeds for targets that read JSON: the decode inputs of the ledger vectors.
seed_from_ledger_vectors() {
  local dir=$1
  python3 - "$dir" <<'EOF'
import base64, hashlib, json, os, sys
out = sys.argv[1]
with open("tests/data/ledger-json.json", "rb") as f:
    vectors = json.load(f)
inputs = [base64.b64decode(c["input_b64"]) for c in vectors.get("decode", [])]
inputs += [c["input"].encode() for c in vectors.get("maker_hash", [])]
for data in inputs:
    with open(os.path.join(out, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)
EOF
}

failed=()
runnable=()
for target in "${targets[@]}"; do
  # Built one at a time, so one target that does not build does not keep
  # the others from running.
  if ! cmake --build "$build" --target "$target" -j "${FUZZ_JOBS:-2}"; then
    echo "fuzz: $target does not build" >&2
    failed+=("$target")
    continue
  fi
  corpus="fuzz/corpus-$target"
  mkdir -p "$corpus" "$build/artifacts/$target"
  if [[ -z "$(ls -A "$corpus")" ]]; then
    if [[ -d "fuzz/seeds/$target" ]]; then
      cp -r "fuzz/seeds/$target/." "$corpus/"
    fi
    case "$target" in
      ledger_json_fuzz | rpc_request_fuzz | p2p_message_fuzz) seed_from_ledger_vectors "$corpus" ;;
    esac
  fi
  runnable+=("$target")
done

# One target per core at a time: each still gets a whole core for its
# seconds. A target's output is kept in its own file and printed once it
# ends, so the logs of targets running side by side do not interleave.
run_one() {
  local target=$1 dict=()
  if [[ -f "fuzz/$target.dict" ]]; then
    dict=(-dict="fuzz/$target.dict")
  fi
  "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target/" "${dict[@]}" "fuzz/corpus-$target" \
    >"$build/artifacts/$target.log" 2>&1
}
parallel=${FUZZ_PARALLEL:-$(nproc)}
declare -A running=()  # pid -> target
finish_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local target=${running[$pid]}
  unset "running[$pid]"
  echo "== $target: ${seconds}s, corpus fuzz/corpus-$target"
  cat "$build/artifacts/$target.log"
  if [[ $status -ne 0 ]]; then
    failed+=("$target")
  fi
}
for target in "${runnable[@]}"; do
  while [[ ${#running[@]} -ge $parallel ]]; do finish_one; done
  run_one "$target" &
  running[$!]=$target
done
while [[ ${#running[@]} -gt 0 ]]; do finish_one; done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: failures in: ${failed[*]} (inputs under $build/artifacts/)" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran ${seconds}s without failure"
