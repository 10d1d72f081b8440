#!/usr/bin/env bash
# Installs what is missing, builds vltd and runs it with config/dev.yaml
# (mining on a timer, JSON-RPC on port 9933). Extra arguments go to vltd.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
CC=gcc CXX=g++ cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target vltd
exec ./build/src/cmd/vltd/vltd -config config/dev.yaml "$@"
