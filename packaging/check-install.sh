#!/usr/bin/env bash
# Installs the build in BUILD_DIR three ways and checks what lands where:
#   - a packager's staged /usr install (DESTDIR=STAGE, prefix /usr),
#   - a prefix of its own (like /opt/vltd),
#   - a user's ~/.local with HOME pointing at a scratch home.
# Each install must put every file under its own root and nothing elsewhere;
# the programs run and print their version, the unit starts the installed
# program with the installed configuration, the node accepts that
# configuration, and the man pages render.
#
# Everything it writes stays in one temporary directory: the install script
# is run the way `cmake --install` runs it, but with its manifest (which
# `cmake --install` writes into the build directory) redirected there.
#
#   packaging/check-install.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "check-install: $*" >&2; exit 1; }

# The top-level install script with the manifest written into $tmp.
sed "s|file(WRITE \"$build/\${CMAKE_INSTALL_MANIFEST}\"|file(WRITE \"\${VLT_MANIFEST}\"|" \
    "$build/cmake_install.cmake" > "$tmp/install.cmake"
grep -q 'VLT_MANIFEST' "$tmp/install.cmake" || fail "cannot redirect the install manifest"

# Paths a misdirected install would touch on this machine, with their state
# before the installs (absent, or size and time).
watched=(/etc/vltd /etc/vltd/vltd.yaml /lib/systemd/system/vltd.service
         /usr/lib/systemd/system/vltd.service /usr/lib/sysusers.d/vltd.conf
         /usr/local/etc/vltd /usr/local/bin/vltd "$build/install_manifest.txt"
         "$build/packaging/vltd.service" "$HOME/.local/bin/vltd")
state() { for p in "${watched[@]}"; do stat -c '%n %s %Y' "$p" 2>/dev/null || echo "$p absent"; done; }
before=$(state)

# install_into NAME HOME ROOT PREFIX [DESTDIR]: runs the install with HOME
# set, then checks that the manifest and the tree under ROOT name the same
# files, all under ROOT, and that nothing else appeared in HOME.
install_into() {
  local name=$1 homedir=$2 root=$3 prefix=$4 destdir=${5:-}
  mkdir -p "$root" "$homedir"
  if ! HOME="$homedir" DESTDIR="$destdir" cmake -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DVLT_MANIFEST="$tmp/manifest-$name" -P "$tmp/install.cmake" >"$tmp/log-$name" 2>&1; then
    fail "$name install: $(cat "$tmp/log-$name")"
  fi
  # The manifest names the files without DESTDIR, the last without a line
  # break.
  local f
  while read -r f || [[ -n "$f" ]]; do
    [[ -z "$f" ]] && continue
    echo "$destdir$f"
    [[ "$destdir$f" == "$root"/* ]] || fail "$name install wrote $destdir$f, outside $root"
  done < "$tmp/manifest-$name" | sort > "$tmp/written-$name"
  find "$root" -type f | sort > "$tmp/found-$name"
  diff "$tmp/written-$name" "$tmp/found-$name" >/dev/null \
    || fail "$name install: files under $root differ from its manifest: $(diff "$tmp/written-$name" "$tmp/found-$name")"
  local stray
  stray=$(find "$homedir" -type f | grep -v "^$root/" || true)
  [[ -z "$stray" ]] || fail "$name install wrote into HOME: $stray"
}

stage=$tmp/stage
install_into staged "$tmp/home-staged" "$stage" /usr "$stage"
opt=$tmp/opt/vltd
install_into prefix "$tmp/home-prefix" "$opt" "$opt"
home=$tmp/home
install_into home "$home" "$home/.local" "$home/.local"

[[ "$(state)" == "$before" ]] || fail "an install changed files outside its root:
$(diff <(echo "$before") <(state))"

# check_layout NAME ROOT BINDIR CONFDIR UNITDIR SYSUSERSDIR DATADIR, the
# directories as the installed files name them (without the staging root).
check_layout() {
  local name=$1 root=$2 bindir=$3 confdir=$4 unitdir=$5 sysusersdir=$6 datadir=$7
  local r=${root%/} ; [[ $name == staged ]] || r=""
  for f in "$bindir/vltd" "$bindir/vlt" "$confdir/vltd.yaml" "$unitdir/vltd.service" \
           "$sysusersdir/vltd.conf" "$datadir/man/man1/vltd.1" "$datadir/man/man1/vlt.1" \
           "$datadir/bash-completion/completions/vlt" "$datadir/doc/vltd/operator-guide.md" \
           "$datadir/doc/vltd/wallet.md" "$datadir/doc/vltd/rpc.md" \
           "$datadir/doc/vltd/vltd.example.yaml" "$datadir/doc/vltd/monitoring/vltd-alerts.yml" \
           "$datadir/doc/vltd/monitoring/vltd-dashboard.json"; do
    [[ -e "$r$f" ]] || fail "$name: missing $f"
  done
  "$r$bindir/vltd" -version | grep -Eq '^vltd [0-9]+\.[0-9]+\.[0-9]+(-[a-z]+)? \(commit ' \
    || fail "$name: vltd -version"
  "$r$bindir/vlt" --version | grep -Eq '^vlt [0-9]+\.[0-9]+\.[0-9]+(-[a-z]+)? \(commit ' \
    || fail "$name: vlt --version"
  grep -q "^ExecStart=$bindir/vltd -config $confdir/vltd.yaml " "$r$unitdir/vltd.service" \
    || fail "$name: the unit does not start $bindir/vltd with $confdir/vltd.yaml: $(grep ExecStart "$r$unitdir/vltd.service")"
  # The installed completion is the one the installed wallet prints.
  cmp -s "$r$datadir/bash-completion/completions/vlt" <("$r$bindir/vlt" completion bash) \
    || fail "$name: installed bash completion differs from vlt completion bash"
  bash -n "$r$datadir/bash-completion/completions/vlt" || fail "$name: bash completion syntax"
}
check_layout staged "$stage" /usr/bin /etc/vltd /usr/lib/systemd/system /usr/lib/sysusers.d /usr/share
check_layout prefix "$opt" "$opt/bin" "$opt/etc/vltd" "$opt/lib/systemd/system" "$opt/lib/sysusers.d" "$opt/share"
check_layout home "$home/.local" "$home/.local/bin" "$home/.local/etc/vltd" \
  "$home/.local/lib/systemd/system" "$home/.local/lib/sysusers.d" "$home/.local/share"

# The shipped configuration loads: unknown keys or wrong types would stop the
# node before it touches the data directory; a port clash would not, so the
# node is started on free ports and stopped once it runs.
work=$tmp/run
mkdir -p "$work"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
sed -e 's|^data_dir: .*|data_dir: '"$work"'/data|' -e "s|^rpc_port: .*|rpc_port: $(free_port)|" \
    -e "s|^p2p_port: .*|p2p_port: $(free_port)|" -e 's|^p2p_host: .*|p2p_host: 127.0.0.1|' \
    "$stage/etc/vltd/vltd.yaml" > "$work/vltd.yaml"
VLTD_CONFIG_DIR="$work/none" "$stage/usr/bin/vltd" -dev=false -config "$work/vltd.yaml" >/dev/null 2>"$work/err" &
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
  sed "s|/usr/bin/vltd|$stage/usr/bin/vltd|" "$stage/usr/lib/systemd/system/vltd.service" > "$work/vltd.service"
  systemd-analyze verify --man=no "$work/vltd.service" || fail "systemd-analyze verify"
fi
# The pages are made from the programs' listings: what was once left out is in.
man1=$stage/usr/share/man/man1
for word in '\\-export\\-genesis' '\\-reindex' 'producer_key' 'VLTD_PRODUCER_PASSPHRASE' 'VLTD_CONFIG_DIR'; do
  grep -q -- "$word" "$man1/vltd.1" || fail "vltd.1 does not mention $word"
done
for command in 'tx HASH' 'history ADDRESS' 'pending' 'proof show HASH'; do
  grep -q "^\.B $command\$" "$man1/vlt.1" || fail "vlt.1 does not list $command"
done
if command -v groff >/dev/null; then
  for page in vltd vlt; do
    warnings=$(groff -man -Tutf8 -ww "$stage/usr/share/man/man1/$page.1" 2>&1 >/dev/null)
    [[ -z "$warnings" ]] || fail "$page.1: $warnings"
  done
fi
echo "check-install: ok (staged /usr, $opt, $home/.local)"
