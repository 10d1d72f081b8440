#!/usr/bin/env python3
"""Block propagation along a line of vltd nodes on loopback.

Starts N nodes (node 0 mines one block per second, node i dials node i-1),
waits until every node holds the chain, then for a number of blocks
measures:
  - the time from the miner holding a block to the last node holding it
    (each node's height is polled over JSON-RPC);
  - the bytes each node sends and receives per block on its peer
    connections (kernel socket counters, `ss -ti`), and from that how many
    copies of each block a node receives.

Usage: scripts/propagation-bench.py [--vltd build/src/cmd/vltd/vltd]
                                    [--sizes 5,20] [--blocks 10]
Prints one table row per line size.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rpc(port, method, params=None, timeout=2.0):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params or []}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/", data=body,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read())["result"]


def height(port):
    try:
        return rpc(port, "chain_getBlockHeight")["height"]
    except Exception:
        return -1


class Node:
    def __init__(self, vltd, root, index, boot):
        self.dir = os.path.join(root, f"n{index}")
        os.makedirs(self.dir)
        self.rpc_port = free_port()
        self.p2p_port = free_port()
        cfg = [f"rpc_host: 127.0.0.1", f"rpc_port: {self.rpc_port}", "miner_address: vlt1zfp3xmkt2uhxw9x5ltz7ljkkm2r5t3v54pjk3e6fkk8mkhrq0x9gqwefqus",
               "p2p_enabled: true", "p2p_host: 127.0.0.1", f"p2p_port: {self.p2p_port}"]
        if index == 0:
            cfg += ["auto_mine: true", "block_time: 1"]
        if boot:
            cfg += ["boot_peers:", f'  - "127.0.0.1:{boot}"']
        with open(os.path.join(self.dir, "node.yaml"), "w") as f:
            f.write("\n".join(cfg) + "\n")
        self.log = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.proc = subprocess.Popen([vltd, "-config", "node.yaml", "-data", "data", "-dev=false"],
                                     cwd=self.dir, stdout=subprocess.DEVNULL, stderr=self.log)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.log.close()


def socket_bytes(nodes):
    """(sent, received) per node over its peer connections."""
    out = subprocess.run(["ss", "-tinpH", "state", "established"], capture_output=True, text=True).stdout
    p2p_ports = {n.p2p_port for n in nodes}
    by_pid = {n.proc.pid: i for i, n in enumerate(nodes)}
    totals = [[0, 0] for _ in nodes]
    lines = out.splitlines()
    # Each socket is a header line followed by an indented line of counters.
    current = None
    for line in lines:
        if not line.startswith(("\t", " ")):
            fields = line.split()
            current = None
            if len(fields) < 4:
                continue
            local_port = int(fields[2].rsplit(":", 1)[1])
            peer_port = int(fields[3].rsplit(":", 1)[1])
            m = re.search(r"pid=(\d+)", line)
            if m and int(m.group(1)) in by_pid and (local_port in p2p_ports or peer_port in p2p_ports):
                current = by_pid[int(m.group(1))]
            continue
        if current is None:
            continue
        sent = re.search(r"bytes_sent:(\d+)", line)
        recv = re.search(r"bytes_received:(\d+)", line)
        if sent:
            totals[current][0] += int(sent.group(1))
        if recv:
            totals[current][1] += int(recv.group(1))
        current = None
    return totals


def measure(vltd, n, blocks):
    root = tempfile.mkdtemp(prefix=f"vlt-prop-{n}-")
    nodes = []
    try:
        for i in range(n):
            nodes.append(Node(vltd, root, i, nodes[i - 1].p2p_port if i else None))
            # The next node dials this one: let it listen first.
            deadline = time.time() + 30
            while height(nodes[-1].rpc_port) < 0:
                if time.time() > deadline:
                    raise RuntimeError(f"node {i} did not start")
                time.sleep(0.05)
        # Everyone has joined the miner's chain.
        deadline = time.time() + 120
        while min(height(x.rpc_port) for x in nodes) < 2:
            if time.time() > deadline:
                raise RuntimeError("the line did not converge")
            time.sleep(0.2)

        start = height(nodes[0].rpc_port) + 1
        first_seen = {}  # (node, height) -> time
        stop = threading.Event()

        def poll(i):
            port = nodes[i].rpc_port
            while not stop.is_set():
                h = height(port)
                now = time.monotonic()
                for k in range(start, start + blocks):
                    if h >= k and (i, k) not in first_seen:
                        first_seen[(i, k)] = now
                time.sleep(0.005)

        threads = [threading.Thread(target=poll, args=(i,), daemon=True) for i in range(n)]
        for t in threads:
            t.start()
        # Counters from the moment block `start` is about to be mined.
        while height(nodes[0].rpc_port) >= start:
            time.sleep(0.01)
        before = socket_bytes(nodes)
        deadline = time.time() + blocks * 3 + 60
        while len(first_seen) < n * blocks and time.time() < deadline:
            time.sleep(0.05)
        after = socket_bytes(nodes)
        stop.set()
        for t in threads:
            t.join()
        if len(first_seen) < n * blocks:
            raise RuntimeError("not every node got every block")

        spreads = [max(first_seen[(i, k)] for i in range(n)) - first_seen[(0, k)]
                   for k in range(start, start + blocks)]
        sent = [(a[0] - b[0]) / blocks for a, b in zip(after, before)]
        received = [(a[1] - b[1]) / blocks for a, b in zip(after, before)]
        # The miner sends each block once, to its one neighbour: that is the
        # size of one copy on the wire (plus a little ping traffic).
        copy = sent[0] if sent[0] > 0 else 1
        copies = [r / copy for r in received[1:]]
        return {
            "nodes": n,
            "median_ms": statistics.median(spreads) * 1000,
            "max_ms": max(spreads) * 1000,
            "sent_mean": statistics.mean(sent),
            "sent_max": max(sent),
            "copies_max": max(copies),
        }
    finally:
        for x in nodes:
            x.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--vltd", default="build/src/cmd/vltd/vltd")
    ap.add_argument("--sizes", default="5,20")
    ap.add_argument("--blocks", type=int, default=10)
    args = ap.parse_args()
    if not shutil.which("ss"):
        sys.exit("ss (iproute2) is needed for the byte counters")
    print(f"{'nodes':>5}  {'mined->last median':>18}  {'max':>8}  {'bytes sent/node/block':>22}  "
          f"{'max sent':>9}  {'max copies received':>19}")
    for n in [int(s) for s in args.sizes.split(",")]:
        r = measure(os.path.abspath(args.vltd), n, args.blocks)
        print(f"{r['nodes']:>5}  {r['median_ms']:>15.0f} ms  {r['max_ms']:>5.0f} ms  "
              f"{r['sent_mean']:>22.0f}  {r['sent_max']:>9.0f}  {r['copies_max']:>19.2f}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
