#!/usr/bin/env python3
"""The examples of docs/rpc.md, taken from a real node.

    rpc-doc-examples.py --vltd VLTD --vlt VLT [--doc docs/rpc.md] --write
    rpc-doc-examples.py --vltd VLTD --vlt VLT [--doc docs/rpc.md] --check

Starts a node in a temporary directory on a free port (mining a block every
two seconds), plays one session against it with the wallet and raw JSON-RPC
calls (a transfer, DID registrations, proof anchors, signed and not), and
records each documented call with the node's answer. Every code block of the
document that follows a marker line

    <!-- rpc-examples: SECTION -->

holds the calls of that section. --write replaces those blocks with the new
answers; --check compares them with the document and fails on any
difference that is not a hash, key, address, amount, time or height (those
differ on every run), so a key that was added, renamed or dropped, a changed
message or version, or a broken example is caught.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vltnode import Node, RpcError  # noqa: E402

URL = "http://127.0.0.1:9933/"
MARKER = re.compile(r"^<!-- rpc-examples: ([a-zA-Z_/]+) -->$")
BLOCK_TIME = 2


class Session:
    """Runs the node and the wallet, collecting examples by section."""

    def __init__(self, node, vlt, home, passphrase):
        self.node = node
        self.vlt_path = vlt
        self.home = home
        self.passphrase = passphrase
        self.sections = {}

    def vlt(self, *args):
        rpc = ["--rpc", self.node.url] if self.node is not None else []
        r = subprocess.run([self.vlt_path, *args, *rpc],
                           capture_output=True, text=True, cwd=self.home, timeout=120,
                           env=dict(os.environ, HOME=self.home))
        if r.returncode != 0:
            raise RuntimeError(f"vlt {' '.join(args)}: {r.stderr}")
        return r.stdout.strip()

    def key(self, name):
        path = os.path.join(self.home, name + ".key")
        self.vlt("key", "new", "--type", "ed25519", "--out", path,
                 "--passphrase-file", self.passphrase, "--scrypt-log-n", "10")
        shown = json.loads(self.vlt("key", "show", path, "--json"))
        return path, shown["address"], shown["public_key"]

    def rpc(self, section, method, params=None, caption=None):
        """Calls `method` and records the exchange; returns the parsed answer."""
        request = {"jsonrpc": "2.0", "id": 1, "method": method}
        if params is not None:
            request["params"] = params
        text = json.dumps(request, separators=(",", ":"))
        answer = self.node.post(text)
        self.sections.setdefault(section, []).append(
            (caption, f"$ curl -s -X POST {URL} -d '{text}'", answer))
        return json.loads(answer)

    def get(self, section, path, caption=None):
        answer = self.node.get(path)
        self.sections.setdefault(section, []).append(
            (caption, f"$ curl -s {URL.rstrip('/')}{path}", answer.rstrip("\n")))

    def next_block(self):
        """Waits for the next block, so that what follows has most of a block
        time before the miner takes the mempool."""
        start = self.node.call("chain_getBlockHeight")["height"]
        self.node.wait_for_height(start + 1)
        return start + 1

    def wait_mined(self, tx_hash):
        deadline = time.monotonic() + 60
        while self.node.call("chain_getTransaction", [tx_hash]).get("pending"):
            if time.monotonic() > deadline:
                raise RuntimeError(f"{tx_hash} not mined")
            time.sleep(0.1)

    def play(self):
        miner, alice, bob, carol = self.miner, self.alice, self.bob, self.carol
        self.node.wait_for_height(3)

        self.rpc("chain_getBlockHeight", "chain_getBlockHeight", [])
        self.rpc("chain_getBlock", "chain_getBlock", [1])
        self.rpc("chain_getBlock", "chain_getBlock", [99999])
        self.rpc("chain_getBalance", "chain_getBalance", [miner[1]])
        self.rpc("chain_getUtxos", "chain_getUtxos", [miner[1]])
        self.rpc("chain_getUtxos", "chain_getUtxos", ["vlt1nobody"])

        # A transfer, seen pending and then in its block. The pending answers
        # must all come before the next block; on a slow machine the miner may
        # win that race, and the transfer is made again.
        for _ in range(4):
            self.next_block()
            self.vlt("send", "--key", miner[0], "--to", bob[1], "--amount", "2.5",
                     "--fee", "0.01", "--passphrase-file", self.passphrase)
            pending = self.node.call("chain_getMempool")["transactions"]
            if len(pending) != 1:
                continue
            transfer = pending[0]["tx_hash"]
            kept = {k: list(v) for k, v in self.sections.items()}
            answers = [
                self.rpc("chain_getTransaction", "chain_getTransaction", [transfer],
                         caption="pending"),
                self.rpc("chain_getBalance", "chain_getBalance", [bob[1]],
                         caption="right after a transfer of 2.5 to this address, "
                                 "before a block carries it"),
                self.rpc("chain_getMempool", "chain_getMempool", []),
            ]
            if (answers[0]["result"]["pending"] and answers[2]["result"]["count"] == 1):
                break
            self.sections = kept
        else:
            raise RuntimeError("the miner took every transfer before its pending answers")
        self.wait_mined(transfer)
        mined = self.rpc("chain_getTransaction", "chain_getTransaction", [transfer],
                         caption="a block later")
        self.rpc("chain_getTransaction", "chain_getTransaction", ["ab"])
        self.rpc("chain_getTransaction", "chain_getTransaction", ["xyz"])
        self.rpc("chain_getBlock", "chain_getBlockByHash",
                 [mined["result"]["block_hash"], {"full": True}], caption="by hash, with the transactions")
        self.rpc("chain_getTransactionHistory", "chain_getTransactionHistory",
                 [bob[1], {"limit": 2}])
        self.rpc("chain_getNetworkInfo", "chain_getNetworkInfo")
        self.rpc("chain_submitTransaction", "chain_submitTransaction",
                 [{"version": 1, "type": 0, "timestamp": 1, "inputs": [], "outputs": [], "fee": 0}])
        self.rpc("chain_submitTransaction", "chain_submitTransaction",
                 [{"version": 1, "type": 1, "timestamp": 1, "inputs": [], "outputs": [], "fee": 0}])

        # Identity actions without a signature, then with one (the wallet signs).
        document = "139d544b821b13ebea14f1b0fe18577222e415c2966e3a3511c4196055232202"
        self.next_block()
        self.rpc("identity_registerDID", "identity_registerDID",
                 ["did:vlt:alice", alice[2], 2, document])
        self.rpc("identity_registerDID", "identity_registerDID", ["did:vlt:alice"])
        self.rpc("identity_registerDID", "identity_registerDID",
                 ["did:vlt:mallory", carol[2], 2, "00", "00" * 64],
                 caption="someone else's public key with a signature it did not make")
        self.rpc("identity_getDID", "identity_getDID", ["did:vlt:alice"])
        self.next_block()
        self.rpc("identity_getDID", "identity_getDID", ["did:vlt:alice"], caption="one block later")
        self.vlt("did", "register", "did:vlt:carol", "--key", carol[0], "--document-hash", document,
                 "--passphrase-file", self.passphrase, "--wait")
        self.rpc("identity_getDID", "identity_getDID", ["did:vlt:carol"],
                 caption="registered with vlt did register, which signs")

        report = "c1cda26362828b69266512052b97cb3729e3b052e4ade47c0a1e3383defe73c7"
        audit = "259180eeaa519e2b3379a83ab90eed51bacffff2d8c29d8e5c951792b6378328"
        self.next_block()
        self.rpc("chain_anchorProof", "chain_anchorProof", [report, 1, "did:vlt:alice", "report.pdf"])
        self.rpc("chain_anchorProof", "chain_anchorProof", [report, 1, "did:vlt:bob"])
        self.rpc("chain_anchorProof", "chain_anchorProof",
                 [audit, 1, "did:vlt:alice", "x", "00" * 64])
        self.rpc("chain_verifyProof", "chain_verifyProof", [report])
        self.next_block()
        self.rpc("chain_verifyProof", "chain_verifyProof", [report], caption="once mined")
        self.vlt("proof", "anchor", "did:vlt:carol", "--key", carol[0], "--hash", audit,
                 "--proof-type", "1", "--metadata", "audit 2026",
                 "--passphrase-file", self.passphrase, "--wait")
        self.rpc("chain_verifyProof", "chain_verifyProof", [audit],
                 caption="anchored with vlt proof anchor, which signs")
        self.rpc("identity_getProofs", "identity_getProofs", ["did:vlt:carol"])
        self.rpc("identity_getProofs", "identity_getProofs", ["did:vlt:nobody"])

        self.rpc("system_mining", "system_mining")
        self.rpc("system_health", "system_health")
        self.get("health", "/health")


# --- comparing -----------------------------------------------------------------

HEX = re.compile(r"^[0-9a-f]{16,}$")
AMOUNT = re.compile(r"^-?\d+\.\d{8}$")
BASE64 = re.compile(r"^[A-Za-z0-9+/]{16,}={0,2}$")
# Numbers that follow the clock or the chain's length.
VARYING_NUMBERS = {"timestamp", "time", "block_time", "height", "block_height", "confirmations",
                   "position", "count", "total", "proof_count", "next_block_in", "tip_age",
                   "uptime", "size", "mempool_size",
                   # A transaction's JSON size follows its hashes' digits, and
                   # the fee rate follows the size.
                   "bytes", "fee_rate", "lowest_fee_rate", "median_fee_rate",
                   "highest_fee_rate"}

# Texts made from a height ("Block 5", base64).
VARYING_TEXTS = {"extra_data"}


def shape(value, key=None):
    """`value` with what differs from run to run replaced by its kind."""
    if isinstance(value, dict):
        return {k: shape(v, k) for k, v in value.items()}
    if isinstance(value, list):
        if value and all(isinstance(v, int) for v in value) and len(value) == 32:
            return "<bytes>"
        # Lists of records vary in length (outputs of a miner, history pages).
        return sorted({json.dumps(shape(v), sort_keys=True) for v in value})
    if isinstance(value, str):
        if key in VARYING_TEXTS:
            return "<text>"
        if HEX.match(value):
            return "<hex>"
        if value.startswith("vlt1"):
            return "<address>"
        if AMOUNT.match(value):
            return "<amount>"
        if BASE64.match(value):
            return "<base64>"
        return value
    if isinstance(value, (int, float)) and not isinstance(value, bool) and key in VARYING_NUMBERS:
        return "<number>"
    return value


def line_shape(line):
    """A comparable form of one line of an example block."""
    m = re.match(r"^(\$ curl .* -d ')(.*)'$", line)
    if m:
        return ["request", shape(json.loads(m.group(2)))]
    if line.startswith("{"):
        return ["answer", shape(json.loads(line))]
    return ["text", line]


def render(entries):
    lines = []
    for i, (caption, request, answer) in enumerate(entries):
        if i:
            lines.append("")
        if caption:
            lines.append("# " + caption)
        lines.extend([request, answer])
    return lines


def blocks(doc_lines):
    """(section, first line, end line) of each marked block's contents."""
    found = []
    i = 0
    while i < len(doc_lines):
        m = MARKER.match(doc_lines[i])
        if m:
            if i + 1 >= len(doc_lines) or not doc_lines[i + 1].startswith("```"):
                sys.exit(f"line {i + 1}: a marker must be followed by a code block")
            end = i + 2
            while end < len(doc_lines) and doc_lines[end] != "```":
                end += 1
            found.append((m.group(1), i + 2, end))
            i = end
        i += 1
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vltd", required=True)
    ap.add_argument("--vlt", required=True)
    ap.add_argument("--doc", default=os.path.join(os.path.dirname(__file__), "..", "docs", "rpc.md"))
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--write", action="store_true")
    mode.add_argument("--check", action="store_true")
    args = ap.parse_args()
    args.vlt = os.path.abspath(args.vlt)

    with tempfile.TemporaryDirectory(prefix="rpc-doc-") as home:
        passphrase = os.path.join(home, "passphrase")
        # The wallet refuses a passphrase file others can read.
        with open(os.open(passphrase, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
                  "w", encoding="utf-8") as f:
            f.write("correct horse battery staple\n")
        probe = Session(None, args.vlt, home, passphrase)
        # Keys first: the miner's address goes into the node's configuration.
        keys = {name: probe.key(name) for name in ("miner", "alice", "bob", "carol")}
        config = (f"network: production\nauto_mine: true\nblock_time: {BLOCK_TIME}\n"
                  f"miner_address: {keys['miner'][1]}\n")
        with Node(os.path.abspath(args.vltd), extra_config=config) as node:
            session = Session(node, args.vlt, home, passphrase)
            session.miner, session.alice, session.bob, session.carol = (
                keys["miner"], keys["alice"], keys["bob"], keys["carol"])
            try:
                session.play()
            except (RuntimeError, RpcError) as e:
                sys.exit(f"rpc-doc-examples: {e}\n--- node log ---\n{node.log()}")

    with open(args.doc, encoding="utf-8") as f:
        doc = f.read().split("\n")
    marked = blocks(doc)
    documented = {section for section, _, _ in marked}
    unused = set(session.sections) - documented
    if unused:
        sys.exit(f"rpc-doc-examples: no block marked for {sorted(unused)}")
    problems = []
    for section, start, end in reversed(marked):
        if section not in session.sections:
            problems.append(f"{section}: the script makes no examples for this marker")
            continue
        new = render(session.sections[section])
        if args.write:
            doc[start:end] = new
            continue
        old = doc[start:end]
        if len(old) != len(new):
            problems.append(f"{section}: {len(old)} lines documented, {len(new)} now")
            continue
        for o, n in zip(old, new):
            if line_shape(o) != line_shape(n):
                problems.append(f"{section}:\n  documented: {o}\n  now:        {n}")
    if problems:
        sys.exit("rpc-doc-examples: docs/rpc.md no longer matches the node "
                 "(scripts/rpc-doc-examples.py --write updates it):\n" + "\n".join(problems))
    if args.write:
        with open(args.doc, "w", encoding="utf-8") as f:
            f.write("\n".join(doc))
        print(f"rpc-doc-examples: {len(marked)} blocks written")
    else:
        print(f"rpc-doc-examples: {len(marked)} blocks match")
    return 0


if __name__ == "__main__":
    sys.exit(main())
