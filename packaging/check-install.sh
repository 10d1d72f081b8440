#!/usr/bin/env bash
# Installs the build in BUILD_DIR into a temporary staging root and checks
# what lands there: both programs (they run and print their version), the
# configuration (the node accepts it), the systemd unit (systemd-analyze
# verify, where available) and the man pages (they render).
#
#   packaging/check-install.sh BUILD_DIR
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null

fail() { echo "check-install: $*" >&2; exit 1; }
for f in usr/bin/vltd usr/bin/vlt etc/vltd/vltd.yaml lib/systemd/system/vltd.service \
         usr/lib/sysusers.d/vltd.conf usr/share/man/man1/vltd.1 usr/share/man/man1/vlt.1; do
  [[ -e "$stage/$f" ]] || fail "missing $f"
done
"$stage/usr/bin/vltd" -version | grep -Eq '^vltd [0-9]+\.[0-9]+\.[0-9]+(-[a-z]+)? \(commit ' || fail "vltd -version"
"$stage/usr/bin/vlt" --version | grep -Eq '^vlt [0-9]+\.[0-9]+\.[0-9]+(-[a-z]+)? \(commit ' || fail "vlt --version"
grep -q '^ExecStart=/usr/bin/vltd -config /etc/vltd/vltd.yaml ' "$stage/lib/systemd/system/vltd.service" \
  || fail "unit does not start /usr/bin/vltd with /etc/vltd/vltd.yaml"

# The shipped configuration loads: unknown keys or wrong types would stop the
# node before it touches the data directory; a port clash would not, so the
# node is started on free ports and stopped once it runs.
work=$stage/run
mkdir -p "$work"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
sed -e 's|^data_dir: .*|data_dir: '"$work"'/data|' -e "s|^rpc_port: .*|rpc_port: $(free_port)|" \
    -e "s|^p2p_port: .*|p2p_port: $(free_port)|" -e 's|^p2p_host: .*|p2p_host: 127.0.0.1|' \
    "$stage/etc/vltd/vltd.yaml" > "$work/vltd.yaml"
"$stage/usr/bin/vltd" -dev=false -config "$work/vltd.yaml" >/dev/null 2>"$work/err" &
pid=$!
for _ in $(seq 1 100); do
  grep -q 'Press Ctrl+C to stop' "$work/err" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" || fail "node with the shipped configuration: $(cat "$work/err")"
grep -q 'Press Ctrl+C to stop' "$work/err" || fail "node did not start: $(cat "$work/err")"

if command -v systemd-analyze >/dev/null; then
  # Verified with ExecStart pointing at the staged program (the real path
  # exists only after a real install).
  sed "s|/usr/bin/vltd|$stage/usr/bin/vltd|" "$stage/lib/systemd/system/vltd.service" > "$work/vltd.service"
  systemd-analyze verify --man=no "$work/vltd.service" || fail "systemd-analyze verify"
fi
if command -v groff >/dev/null; then
  for page in vltd vlt; do
    warnings=$(groff -man -Tutf8 -ww "$stage/usr/share/man/man1/$page.1" 2>&1 >/dev/null)
    [[ -z "$warnings" ]] || fail "$page.1: $warnings"
  done
fi
echo "check-install: ok"
