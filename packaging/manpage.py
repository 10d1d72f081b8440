#!/usr/bin/env python3
"""Writes the manual pages from what the built programs say about themselves.

    manpage.py vltd VLTD TEMPLATE EXAMPLE_CONFIG OUT
    manpage.py vlt VLT TEMPLATE OUT

The option list of vltd.1 is `vltd -h`, its configuration keys are those of
the example configuration (which a unit test holds to the node's own key
table), and the commands and options of vlt.1 are `vlt --help` and
`vlt help COMMAND` for each command. The prose around them is the template;
its lines @VERSION@, @OPTIONS@, @CONFIGURATION@, @COMMANDS@ and
@GLOBAL_OPTIONS@ are replaced. A command, option or key added to a program
therefore reaches its page with the next build.
"""
import os
import re
import subprocess
import sys


def run(*args):
    r = subprocess.run(args, capture_output=True, text=True, timeout=60)
    # vltd -h writes the listing to standard error and exits 0.
    if r.returncode != 0:
        sys.exit(f"manpage: {' '.join(args)}: exit {r.returncode}: {r.stderr}")
    return r.stdout + r.stderr


def esc(text):
    """Text for a roff line: backslashes and dashes escaped, no leading dot."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def version_line(program):
    out = run(program, "-version" if program.endswith("vltd") else "--version").strip()
    return out.split(" (")[0]  # "vltd 1.0.0-alpha"


def vltd_options(vltd):
    """(name, value word, help) per option, in the listing's order."""
    lines = run(vltd, "-h").splitlines()[1:]
    options = []
    for line in lines:
        m = re.match(r"^  -(\S+)(?: (\S+))?$", line)
        if m:
            options.append([m.group(1), m.group(2), ""])
        elif line.startswith("    \t") and options:
            options[-1][2] = (options[-1][2] + " " + line.strip()).strip()
    if not options:
        sys.exit("manpage: no options in vltd -h")
    out = []
    for name, word, text in options:
        out.append(".TP")
        out.append(f".BI \\-{esc(name)} \" {word}\"" if word else f".B \\-{esc(name)}")
        out.append(esc(text) + ".")
    return out


def config_keys(example):
    """One entry per key of the example file: its comment and default."""
    out = []
    comment = []
    with open(example, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("# ---"):
                comment = []
            elif line.startswith("#"):
                comment.append(line[1:].strip())
            elif re.match(r"^[a-z_0-9]+:", line):
                key, value = line.split(":", 1)
                out.append(".TP")
                shown = esc(value.strip()).replace('"', '""')
                out.append(f".BR {key} \" (default {shown})\"")
                if comment:
                    out.append(esc(" ".join(comment)))
                comment = []
            elif not line.strip():
                comment = []
    if not out:
        sys.exit(f"manpage: no keys in {example}")
    return out


def vlt_commands(vlt):
    """The command list of `vlt --help`, each with its options."""
    listing = run(vlt, "--help").splitlines()
    commands = []
    in_commands = False
    for line in listing:
        if line == "Commands:":
            in_commands = True
            continue
        if in_commands:
            m = re.match(r"^  (\S.*?)\s{2,}(\S.*)$", line)
            if not m:
                if commands:
                    break
                continue
            commands.append((m.group(1), m.group(2)))
    if not commands:
        sys.exit("manpage: no commands in vlt --help")
    out = []
    global_options = None
    for usage, summary in commands:
        words = [w for w in usage.split() if re.match(r"^[a-z]+$", w)]
        out.append(".TP")
        out.append(".B " + esc(usage))
        out.append(esc(summary[0].upper() + summary[1:]) + ".")
        if words[0] in ("help", "completion"):
            continue
        own, glob = split_options(run(vlt, "help", *words))
        global_options = global_options or glob
        for flag, text in own:
            out.extend([".RS", ".TP", ".B " + esc(flag), esc(text), ".RE"])
    return out, global_options


def split_options(help_text):
    """(own options, global options) of one `vlt help COMMAND`."""
    own, glob, current = [], [], None
    for line in help_text.splitlines():
        if line == "Options:":
            current = own
        elif line == "Global options:":
            current = glob
        elif current is not None:
            m = re.match(r"^  (--\S+(?: \S+)?)\s{2,}(\S.*)$", line)
            if m:
                current.append((m.group(1), m.group(2)))
    return own, glob


def fill(template, out, replacements):
    with open(template, encoding="utf-8") as f:
        lines = f.read().split("\n")
    result = []
    for line in lines:
        if line in replacements:
            result.extend(replacements[line])
        else:
            result.append(line.replace("@VERSION@", replacements["@VERSION@"][0]))
    with open(out + ".tmp", "w", encoding="utf-8") as f:
        f.write("\n".join(result))
    os.replace(out + ".tmp", out)


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "vltd":
        _, _, vltd, template, example, out = sys.argv
        fill(template, out, {"@VERSION@": [version_line(vltd)],
                             "@OPTIONS@": vltd_options(vltd),
                             "@CONFIGURATION@": config_keys(example)})
    elif len(sys.argv) == 5 and sys.argv[1] == "vlt":
        _, _, vlt, template, out = sys.argv
        commands, glob = vlt_commands(vlt)
        options = []
        for flag, text in glob or []:
            options.extend([".TP", ".B " + esc(flag), esc(text)])
        fill(template, out, {"@VERSION@": [version_line(vlt)], "@COMMANDS@": commands,
                             "@GLOBAL_OPTIONS@": options})
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main())
