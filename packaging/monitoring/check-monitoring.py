#!/usr/bin/env python3
"""Checks the monitoring files against the node that they watch.

    check-monitoring.py names VLTD     every series the alert rules and the
                                       dashboard query is one a real node
                                       serves at /metrics (or one announced
                                       below as not served yet)
    check-monitoring.py promtool       `promtool check rules` on the rules
                                       (exit 77, a skip, without promtool)
"""
import json
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
from vltnode import Node, free_port  # noqa: E402

RULES = os.path.join(HERE, "vltd-alerts.yml")
DASHBOARD = os.path.join(HERE, "vltd-dashboard.json")
# Series the files may name before any node serves them.
NOT_SERVED_YET = set()
SERIES = re.compile(r"\b(vltd?_[a-z0-9_]+)")


def queried_series():
    """(file, expression) for every query in the two files."""
    exprs = []
    with open(RULES, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"\s*expr:\s*(.+)$", line)
            if m:
                exprs.append(("vltd-alerts.yml", m.group(1)))
    with open(DASHBOARD, encoding="utf-8") as f:
        dashboard = json.load(f)
    ids = [p["id"] for p in dashboard["panels"]]
    if len(ids) != len(set(ids)):
        sys.exit("vltd-dashboard.json: panel ids repeat")
    for p in dashboard["panels"]:
        if not p.get("targets"):
            sys.exit(f"vltd-dashboard.json: panel {p['title']!r} has no query")
        for t in p["targets"]:
            exprs.append(("vltd-dashboard.json", t["expr"]))
    for v in dashboard["templating"]["list"]:
        if v.get("type") == "query":
            exprs.append(("vltd-dashboard.json", v["definition"]))
    return exprs


def check_names(vltd):
    exprs = queried_series()
    if not exprs:
        sys.exit("no queries found")
    with Node(vltd, extra_config="p2p_enabled: true\np2p_host: 127.0.0.1\n"
              f"p2p_port: {free_port()}\n") as node:
        node.call("chain_getBlockHeight")  # a request, so the RPC series have samples
        text = node.get("/metrics")
    served = {m.group(1) for m in re.finditer(r"^(\w+)[{ ]", text, re.M)}
    missing = []
    for where, expr in exprs:
        for name in SERIES.findall(expr):
            if name not in served and name not in NOT_SERVED_YET:
                missing.append(f"{where}: {name} (in {expr})")
    if missing:
        sys.exit("series the node does not serve:\n  " + "\n  ".join(missing))
    print(f"check-monitoring: {len(exprs)} queries name only served series")


def check_promtool():
    promtool = shutil.which("promtool")
    if promtool is None:
        print("check-monitoring: promtool not found (Debian package prometheus); "
              "alert rules not checked")
        return 77
    r = subprocess.run([promtool, "check", "rules", RULES], capture_output=True, text=True)
    sys.stdout.write(r.stdout + r.stderr)
    return r.returncode


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "names":
        check_names(sys.argv[2])
        return 0
    if len(sys.argv) == 2 and sys.argv[1] == "promtool":
        return check_promtool()
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
