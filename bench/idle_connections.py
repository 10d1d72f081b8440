#!/usr/bin/env python3
"""Opens N idle connections to the node's HTTP server and holds them open
until stdin closes or SIGTERM:
  http  keep-alive connections, each after one GET /health (so every
        connection has served a request and sits idle between requests);
  ws    WebSocket connections on /ws, each after its handshake (the node must
        admit them: enable_cors), sending nothing.

Prints "ready <n>" on stdout once all are open and answered, then "alive"
after a final request on a fresh connection succeeds while they are held.

usage: idle_connections.py PORT N [http|ws]
"""
import signal
import socket
import sys


def request(sock, port):
    sock.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        body += sock.recv(4096)
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("unexpected answer: %r" % head[:40])


def upgrade(sock, port):
    sock.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: Upgrade\r\n"
                 b"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                 b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" % port)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed during the handshake")
        data += chunk
    if not data.startswith(b"HTTP/1.1 101"):
        raise RuntimeError("handshake refused: %r" % data[:40])


def main():
    port, n = int(sys.argv[1]), int(sys.argv[2])
    kind = sys.argv[3] if len(sys.argv) > 3 else "http"
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        if kind == "ws":
            upgrade(s, port)
        else:
            request(s, port)
        socks.append(s)
    print("ready %d" % len(socks), flush=True)
    probe = socket.create_connection(("127.0.0.1", port))
    request(probe, port)
    probe.close()
    print("alive", flush=True)
    sys.stdin.read()  # hold until the caller closes our stdin


if __name__ == "__main__":
    main()
