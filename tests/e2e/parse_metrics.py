#!/usr/bin/python3
"""Parses a Prometheus text exposition with the reference client's parser.

Reads the exposition from the file named by the first argument and prints one
JSON object: {"types": {family: type}, "samples": [[name, {label: value},
value], ...]}. A text the parser refuses ends the program with status 1 and
the parser's complaint on standard error.
"""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    types = {}
    samples = []
    try:
        for family in text_string_to_metric_families(text):
            types[family.name] = family.type
            for s in family.samples:
                samples.append([s.name, dict(s.labels), s.value])
    except Exception as e:  # the parser raises ValueError and friends
        print(f"parse failed: {e}", file=sys.stderr)
        return 1
    json.dump({"types": types, "samples": samples}, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
