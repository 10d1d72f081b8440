#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite
# through ctest.
#
#   bash scripts/test.sh [--sanitize | --tsan] [PATTERN]
#
# (none)      GCC, Release (what a package ships), benchmarks included so that
#             they keep compiling; in build/.
# --sanitize  clang with ASan + UBSan and libFuzzer's coverage hooks
#             (-fsanitize=fuzzer-no-link), asserts kept, in build-asan/; also
#             builds the fuzz targets, so that scripts/fuzz.sh can run them
#             from this build (FUZZ_BUILD_DIR=build-asan).
# --tsan      clang with ThreadSanitizer, in build-tsan/. Not part of CI.
#
# PATTERN, when given, runs only the tests whose names match it (ctest -R).
# VLT_WERROR=ON turns compiler warnings into errors (CI does).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=normal
case "${1:-}" in
  --sanitize) mode=sanitize; shift ;;
  --tsan) mode=tsan; shift ;;
  -*) echo "usage: $0 [--sanitize | --tsan] [PATTERN]" >&2; exit 2 ;;
esac
pattern=${1:-}

# -O1 with asserts for the sanitizer builds: quick to compile, fast enough
# to run, and the checks in base/result.h stay on.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g"
  -DVLT_BENCH=OFF)
case $mode in
  normal)
    build=build cc=gcc cxx=g++
    cmake_args=(-DCMAKE_BUILD_TYPE=Release -DVLT_BENCH=ON) ;;
  sanitize)
    build=build-asan cc=clang cxx=clang++
    cmake_args=("${sanitizer_flags[@]}" -DVLT_SANITIZE=ON -DVLT_FUZZ=ON) ;;
  tsan)
    build=build-tsan cc=clang cxx=clang++
    cmake_args=("${sanitizer_flags[@]}" -DVLT_TSAN=ON) ;;
esac
cmake_args+=(-DVLT_TESTS=ON -DVLT_WERROR="${VLT_WERROR:-OFF}")

bash scripts/install-deps.sh
# A build folder configured for another compiler starts afresh.
fresh=()
if [[ -f "$build/CMakeCache.txt" ]] &&
    ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*/$cxx\$" "$build/CMakeCache.txt"; then
  fresh=(--fresh)
fi
CC=$cc CXX=$cxx cmake "${fresh[@]}" -S . -B "$build" -G Ninja "${cmake_args[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
ctest_args=(--output-on-failure -j "$(nproc)" --timeout 900)
if [[ -n "$pattern" ]]; then
  ctest_args+=(-R "$pattern")
fi
cd "$build"
ctest "${ctest_args[@]}"
