#!/usr/bin/env python3
"""/health throughput of a real node, unloaded and under every hostile input
at once, with the node's peak memory.

    python3 bench/attack_load.py [--vltd build/src/cmd/vltd/vltd] [--seconds 10]

Starts vltd on free loopback ports (mining every second, peer network on),
measures /health with wrk (Debian package `wrk`), then starts the attackers
together and measures again while they run:

  - 400 RPC connections that send half a request and wait (reopened when the
    header deadline closes them);
  - 200 WebSocket clients that send without ever reading;
  - requests with a 70 KB header field, one after another;
  - a peer that handshakes and never reads while the node mines;
  - a peer that sends the decode-amplification line (a block whose
    transaction data is [0,0,0,...], 15 MiB) again and again;
  - 300 peer connections that never handshake (reopened when closed).

Prints one table: requests/s unloaded and under attack, their ratio, and the
node's peak resident memory (VmHWM). Everything stays on 127.0.0.1 and stops
by itself.
"""
import argparse
import asyncio
import base64
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def vm_hwm_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def wrk(port, seconds):
    out = subprocess.run(
        ["wrk", "-t2", "-c64", f"-d{seconds}s", f"http://127.0.0.1:{port}/health"],
        capture_output=True, text=True, check=True).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return float(m.group(1)) if m else 0.0


async def half_open_rpc(port, stop):
    async def one():
        while not stop.is_set():
            try:
                _, w = await asyncio.open_connection("127.0.0.1", port)
                w.write(b"GET /hea")
                await w.drain()
                await asyncio.sleep(15)
                w.close()
            except OSError:
                await asyncio.sleep(0.5)
    await asyncio.gather(*(one() for _ in range(400)))


async def ws_senders(port, stop):
    async def one():
        while not stop.is_set():
            try:
                r, w = await asyncio.open_connection("127.0.0.1", port, limit=1 << 10)
                key = base64.b64encode(os.urandom(16)).decode()
                w.write((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                         f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                         f"Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1\r\n\r\n").encode())
                payload = b'{"jsonrpc":"2.0","id":1,"method":"chain_getBlockHeight"}'
                frame = bytes([0x81, 0x80 | len(payload)]) + b"\0\0\0\0" + payload
                while not stop.is_set():
                    w.write(frame * 16)
                    await asyncio.wait_for(w.drain(), 5)
                    await asyncio.sleep(0.05)
            except (OSError, asyncio.TimeoutError):
                await asyncio.sleep(0.5)
    await asyncio.gather(*(one() for _ in range(200)))


async def big_headers(port, stop):
    header = b"X-Big: " + b"a" * 70_000 + b"\r\n"
    while not stop.is_set():
        try:
            r, w = await asyncio.open_connection("127.0.0.1", port)
            w.write(b"GET /health HTTP/1.1\r\nHost: x\r\n" + header + b"\r\n")
            await w.drain()
            await asyncio.wait_for(r.read(1024), 5)
            w.close()
        except (OSError, asyncio.TimeoutError):
            await asyncio.sleep(0.2)


def envelope(kind, payload):
    return (f'{{"type":"{kind}","from":"attacker","timestamp":{int(time.time())},'
            f'"payload":{payload}}}\n').encode()


HANDSHAKE = envelope("handshake", '{"node_id":"attacker","version":"1.0.0-alpha",'
                     '"chain_height":0,"genesis_hash":""}')


async def stalled_peer(port, stop):
    while not stop.is_set():
        try:
            _, w = await asyncio.open_connection("127.0.0.1", port, limit=1 << 10)
            w.write(HANDSHAKE)
            await w.drain()
            # Never read: the node's queue for this peer fills and it is dropped.
            while not stop.is_set() and not w.is_closing():
                await asyncio.sleep(1)
            await asyncio.sleep(1)
        except OSError:
            await asyncio.sleep(0.5)


async def amplification_peer(port, stop):
    data = ",".join(["0"] * (7_500_000))
    line = envelope("block", '{"Transactions":[{"data":[' + data + ']}]}')
    while not stop.is_set():
        try:
            r, w = await asyncio.open_connection("127.0.0.1", port)
            w.write(HANDSHAKE)
            w.write(line)
            await asyncio.wait_for(w.drain(), 30)
            await asyncio.sleep(0.5)
            w.close()
        except (OSError, asyncio.TimeoutError):
            await asyncio.sleep(0.5)


async def silent_peers(port, stop):
    async def one():
        while not stop.is_set():
            try:
                r, w = await asyncio.open_connection("127.0.0.1", port)
                await r.read()  # until the handshake deadline closes it
                w.close()
            except OSError:
                await asyncio.sleep(0.5)
    await asyncio.gather(*(one() for _ in range(300)))


async def attack(rpc_port, p2p_port, seconds, pid):
    stop = asyncio.Event()
    tasks = [asyncio.create_task(c) for c in (
        half_open_rpc(rpc_port, stop), ws_senders(rpc_port, stop), big_headers(rpc_port, stop),
        stalled_peer(p2p_port, stop), amplification_peer(p2p_port, stop),
        silent_peers(p2p_port, stop))]
    await asyncio.sleep(3)  # let every attacker get going
    loop = asyncio.get_running_loop()
    rate = await loop.run_in_executor(None, wrk, rpc_port, seconds)
    alive = os.path.exists(f"/proc/{pid}")
    stop.set()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    return rate, alive


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vltd", default="build/src/cmd/vltd/vltd")
    ap.add_argument("--seconds", type=int, default=10)
    args = ap.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("attack_load: needs wrk (apt-get install wrk)")
    work = tempfile.mkdtemp(prefix="vlt-attack-")
    rpc_port, p2p_port = free_port(), free_port()
    with open(os.path.join(work, "node.yaml"), "w") as f:
        f.write(f"rpc_host: 127.0.0.1\nrpc_port: {rpc_port}\np2p_enabled: true\n"
                f"p2p_host: 127.0.0.1\np2p_port: {p2p_port}\nmax_peers: 1000\n"
                "auto_mine: true\nblock_time: 1\nrpc_header_timeout_ms: 2000\nenable_cors: true\n"
                "p2p_send_queue_bytes: 65536\np2p_send_timeout_ms: 2000\n"
                "p2p_handshake_timeout_ms: 2000\n"
                "miner_address: vlt1zfp3xmkt2uhxw9x5ltz7ljkkm2r5t3v54pjk3e6fkk8mkhrq0x9gqwefqus\n")
    node = subprocess.Popen([os.path.abspath(args.vltd), "-dev=false", "-config", "node.yaml",
                             "-data", "data"], cwd=work, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, "node.log"), "w"))
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", rpc_port), 0.2).close()
                break
            except OSError:
                time.sleep(0.1)
        time.sleep(1)
        unloaded = wrk(rpc_port, args.seconds)
        loaded, alive = asyncio.run(attack(rpc_port, p2p_port, args.seconds, node.pid))
        peak = vm_hwm_mib(node.pid)
        print("| measure | value |")
        print("|---|---|")
        print(f"| /health unloaded (wrk -t2 -c64) | {unloaded:,.0f} req/s |")
        print(f"| /health under every attack at once | {loaded:,.0f} req/s |")
        print(f"| ratio | {loaded / unloaded:.2f} |" if unloaded else "| ratio | n/a |")
        print(f"| node peak RSS (VmHWM) | {peak:,.1f} MiB |")
        print(f"| node alive after the attacks | {'yes' if alive and node.poll() is None else 'no'} |")
    finally:
        node.terminate()
        try:
            node.wait(15)
        except subprocess.TimeoutExpired:
            node.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
