"""A real vltd for the scripts that check the docs and the packaging files.

    with Node(vltd, extra_config="auto_mine: true\nblock_time: 1\n") as node:
        node.wait_for_height(2)
        result = node.call("chain_getBlockHeight")
        text = node.get("/metrics")

The node runs with -dev=false in a temporary directory of its own (its data
directory and configuration inside), on free ports of 127.0.0.1, with
VLTD_CONFIG_DIR pointing into that directory so that no file installed on
the machine is ever read. Leaving the `with` block stops it with SIGTERM and
removes the directory.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

READY_LINE = "Press Ctrl+C to stop..."


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RpcError(Exception):
    def __init__(self, error):
        super().__init__(error.get("message", str(error)))
        self.error = error


class Node:
    def __init__(self, vltd, extra_config="", env=None):
        self.vltd = os.path.abspath(vltd)
        self.extra_config = extra_config
        self.env = env or {}
        self.dir = None
        self.proc = None
        self.rpc_port = None
        self._next_id = 1

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="vltnode-")
        self.rpc_port = free_port()
        config = os.path.join(self.dir, "node.yaml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f"rpc_host: 127.0.0.1\nrpc_port: {self.rpc_port}\n"
                    f"data_dir: {self.dir}/data\n{self.extra_config}")
        env = dict(os.environ, VLTD_CONFIG_DIR=os.path.join(self.dir, "sysconf"), **self.env)
        self.stderr = open(os.path.join(self.dir, "stderr"), "w+", encoding="utf-8")
        self.proc = subprocess.Popen([self.vltd, "-dev=false", "-config", config],
                                     cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr)
        deadline = time.monotonic() + 60
        while READY_LINE not in self.log():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError(f"vltd did not start:\n{self.log()}")
            time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.dir is not None:
            self.stderr.close()
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def log(self):
        self.stderr.flush()
        with open(self.stderr.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.rpc_port}"

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=30) as r:
            return r.read().decode("utf-8")

    def post(self, body):
        """POSTs `body` to the JSON-RPC address; the answer as the node sent it."""
        req = urllib.request.Request(self.url + "/", data=body.encode("utf-8"),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.read().decode("utf-8")

    def call(self, method, params=None):
        answer = json.loads(self.post(json.dumps(
            {"jsonrpc": "2.0", "method": method, "params": [] if params is None else params,
             "id": 1})))
        if answer.get("error") is not None:
            raise RpcError(answer["error"])
        return answer["result"]

    def wait_for_height(self, height, timeout=60):
        deadline = time.monotonic() + timeout
        while self.call("chain_getBlockHeight")["height"] < height:
            if time.monotonic() > deadline:
                raise RuntimeError(f"height {height} not reached:\n{self.log()}")
            time.sleep(0.1)
