#!/usr/bin/env python3
"""What WebSocket subscribers cost a real node, printed as a table.

    subscribers.py --vltd VLTD [--connections 1000] [--blocks 20] [--idle 10000]

Heads: a node mining a block every second; --connections WebSocket clients
each subscribed to newHeads. For each of --blocks blocks, every client's
notification is timed from the moment the node logs the block as added
("Block N added", read from its log as it is written): p50, p99 and the
largest delay over all clients and blocks.

Idle: a node that does not mine; --idle clients each subscribed to newHeads,
reading nothing. The node's resident memory before and after, and per
subscriber.

Clients speak the WebSocket protocol themselves (no library): masked text
frames out, frames in, so nothing beyond Python 3 is needed. The node and
this script need --idle + 100 descriptors or so each; the script raises its
own soft limit (which the node inherits) as far as the hard limit allows.
"""
import argparse
import json
import os
import re
import resource
import selectors
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from vltnode import Node  # noqa: E402

COMMON = ("rpc_max_connections: 30000\n"
          # Nobody holds this key; the blocks only need a payee.
          "miner_address: vlt1zfp3xmkt2uhxw9x5ltz7ljkkm2r5t3v54pjk3e6fkk8mkhrq0x9gqwefqus\n"
          # No pings while measuring: the clients answer none.
          "rpc_ws_ping_interval_ms: 3600000\n")


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
              b"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("closed during the handshake")
        data += chunk
    if not data.startswith(b"HTTP/1.1 101"):
        raise RuntimeError("handshake refused: %r" % data[:60])
    return s, data.partition(b"\r\n\r\n")[2]


def send_text(s, text):
    payload = text.encode()
    n = len(payload)
    head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
    s.sendall(head + b"\0\0\0\0" + payload)  # a zero mask leaves the payload as it is


def frames(buf):
    """Complete text frames at the front of `buf`: (list of payloads, rest)."""
    out = []
    while len(buf) >= 2:
        n, at = buf[1] & 0x7F, 2
        if n == 126:
            if len(buf) < 4:
                break
            n, at = struct.unpack(">H", buf[2:4])[0], 4
        elif n == 127:
            if len(buf) < 10:
                break
            n, at = struct.unpack(">Q", buf[2:10])[0], 10
        if len(buf) < at + n:
            break
        if buf[0] & 0x0F == 1:
            out.append(buf[at:at + n])
        buf = buf[at + n:]
    return out, buf


def subscribe_all(port, count):
    clients = []
    for _ in range(count):
        s, rest = connect(port)
        send_text(s, '{"jsonrpc":"2.0","method":"chain_subscribe","params":["newHeads"],"id":1}')
        buf = rest
        while True:
            got, buf = frames(buf)
            if got:
                if b'"result"' not in got[0]:
                    raise RuntimeError("subscription refused: %r" % got[0][:100])
                break
            buf += s.recv(4096)
        clients.append([s, buf])
    return clients


def rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def heads(vltd, connections, blocks):
    with Node(vltd, extra_config=COMMON + "auto_mine: true\nblock_time: 1\n") as node:
        clients = subscribe_all(node.rpc_port, connections)
        sel = selectors.DefaultSelector()
        for c in clients:
            c[0].setblocking(False)
            sel.register(c[0], selectors.EVENT_READ, c)
        log = open(os.path.join(node.dir, "stderr"), encoding="utf-8", errors="replace")
        log.seek(0, os.SEEK_END)
        added = {}     # height -> when its line was read
        delays = []
        pending = ""
        first = None

        def read_log():
            nonlocal pending, first
            pending += log.read()
            while "\n" in pending:
                line, pending = pending.split("\n", 1)
                m = re.search(r"Block (\d+) added", line)
                if m:
                    added[int(m.group(1))] = time.monotonic()
                    first = first if first is not None else int(m.group(1))

        while True:
            read_log()
            for key, _ in sel.select(timeout=0.0005):
                c = key.data
                c[1] += c[0].recv(1 << 16)
                got, c[1] = frames(c[1])
                now = time.monotonic()
                for text in got:
                    h = json.loads(text)["params"]["result"].get("height")
                    if h not in added:
                        read_log()  # the node logs the block before it tells anyone
                    if h in added and first is not None and h < first + blocks:
                        delays.append(now - added[h])
            if first is not None and len(delays) >= connections * blocks:
                break
            if first is not None and time.monotonic() - added[first] > blocks + 30:
                break
        for c in clients:
            c[0].close()
    ms = [d * 1000 for d in delays]
    return [("clients", connections), ("blocks", blocks), ("notifications timed", len(ms)),
            ("delay p50 (ms)", f"{percentile(ms, 50):.1f}"),
            ("delay p99 (ms)", f"{percentile(ms, 99):.1f}"), ("delay max (ms)", f"{max(ms):.1f}")]


def idle(vltd, count):
    with Node(vltd, extra_config=COMMON + "auto_mine: false\n") as node:
        time.sleep(1)
        before = rss_kib(node.proc.pid)
        clients = subscribe_all(node.rpc_port, count)
        time.sleep(2)
        after = rss_kib(node.proc.pid)
        for c in clients:
            c[0].close()
    return [("idle subscribers", count), ("node RSS before (MiB)", f"{before / 1024:.1f}"),
            ("node RSS with them (MiB)", f"{after / 1024:.1f}"),
            ("per subscriber (KiB)", f"{(after - before) / max(count, 1):.1f}")]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--vltd", required=True)
    ap.add_argument("--connections", type=int, default=1000)
    ap.add_argument("--blocks", type=int, default=20)
    ap.add_argument("--idle", type=int, default=10000)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(args.connections, args.idle) + 200
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    rows = heads(args.vltd, args.connections, args.blocks) + idle(args.vltd, args.idle)
    width = max(len(name) for name, _ in rows)
    for name, value in rows:
        print(f"{name:<{width}}  {value}")


if __name__ == "__main__":
    main()
