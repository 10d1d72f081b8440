#!/usr/bin/env bash
# Developer tool, not run by tests or CI: Falcon-512 keys and signatures for
# test fixtures, made by the independent signer in shared/tools/pq-oracle
# (the node has no Falcon signer of its own).
#
# Usage: scripts/make-falcon-fixtures.sh PAIRS.json   (or - to read stdin)
#   PAIRS.json: [{"seed": "<48-byte key seed, hex>", "message": "<hex>"}, ...]
#   e.g. the 32-byte hash of a fixture transaction as the message.
# Prints, in the shape of tests/data/signatures.json:
#   {"falcon512": [{"seed", "pk", "msg", "sig", "valid": true, "note"}, ...]}
# Signing randomness is SHAKE256(seed || message), so a rerun prints the same
# bytes. Every signature is checked with the oracle's verifier before it is
# printed.
#
# Needs node, npm and python3. The oracle is copied to $PQ_ORACLE_DIR
# (default /tmp/pq-oracle) and installed from the npm registry on first use;
# $PQ_ORACLE_SRC overrides where it is copied from.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="${PQ_ORACLE_SRC:-$here/../../shared/tools/pq-oracle}"
dir="${PQ_ORACLE_DIR:-/tmp/pq-oracle}"

if [[ $# -ne 1 ]]; then
  echo "usage: $0 PAIRS.json|-" >&2
  exit 2
fi
if [[ ! -d "$dir/node_modules/@noble/post-quantum" ]]; then
  mkdir -p "$dir"
  cp -r "$src"/. "$dir"/
  (cd "$dir" && npm install --no-audit --no-fund >&2)
fi

input="$(cat "$1")"
ORACLE="$dir/pq-oracle.mjs" PAIRS="$input" python3 - <<'EOF'
import hashlib, json, os, subprocess, sys

oracle = os.environ["ORACLE"]

def run(*args):
    out = subprocess.run(["node", oracle, *args], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)

entries = []
keys = {}
for i, pair in enumerate(json.loads(os.environ["PAIRS"])):
    seed, msg = pair["seed"].lower(), pair["message"].lower()
    if len(bytes.fromhex(seed)) != 48:
        sys.exit(f"pair {i}: seed must be 48 bytes")
    bytes.fromhex(msg)
    if seed not in keys:
        keys[seed] = run("keygen", "falcon-512", seed)
    key = keys[seed]
    # Enough randomness for any number of signing attempts the signer makes.
    rnd = hashlib.shake_256(bytes.fromhex(seed + msg)).hexdigest(48 * 64)
    sig = run("sign", "falcon-512", key["secret_key"], msg, rnd)["signature"]
    if not run("verify", "falcon-512", key["public_key"], msg, sig)["valid"]:
        sys.exit(f"pair {i}: the oracle does not verify its own signature")
    entries.append({"seed": seed, "pk": key["public_key"], "msg": msg, "sig": sig,
                    "valid": True, "note": f"valid, {len(sig) // 2} bytes"})

json.dump({"falcon512": entries}, sys.stdout, indent=1)
print()
EOF
