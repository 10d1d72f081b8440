#!/usr/bin/env python3
"""ML-DSA-44 verification beside a reference program, in interleaved pairs.

    bench/mldsa44_pairs.py [--pairs 7] [--seconds 3] [--filter BM_Verify/avx512vl]
                           [--reference PATH] [--bench PATH] ...

Each pair runs the reference's speed program (`-d SECONDS ML-DSA-44`) and
then mldsa44_bench with one filter, each in a scheduling group of its own
(setsid). The reference reports wall time only; its CPU time is read from
/proc/<pid>/stat when it prints its `sign` line and again at its `verify`
line (it runs under a pseudo-terminal so that each line arrives when
printed). Prints each pair and the medians of the ratios, ours over the
reference (above 1 means faster than the reference).
"""
import argparse, os, pty, re, select, statistics, subprocess, sys

def cpu_seconds(pid):
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')

def run_reference(path, seconds):
    master, slave = pty.openpty()
    proc = subprocess.Popen(['setsid', '-w', path, '-d', str(seconds), 'ML-DSA-44'], stdout=slave, stderr=slave,
                            close_fds=True)
    os.close(slave)
    # setsid -w forks: the speed program is setsid's child.
    text, sign_cpu, verify_cpu, child = '', None, None, None
    while True:
        r, _, _ = select.select([master], [], [], 1.0)
        if child is None:
            try:
                kids = open(f'/proc/{proc.pid}/task/{proc.pid}/children').read().split()
                child = int(kids[0]) if kids else None
            except OSError:
                pass
        if not r:
            if proc.poll() is not None:
                break
            continue
        try:
            chunk = os.read(master, 4096).decode(errors='replace')
        except OSError:
            break
        if not chunk:
            break
        text += chunk
        pid = child or proc.pid
        if sign_cpu is None and re.search(r'^sign\s', text, re.M):
            sign_cpu = cpu_seconds(pid)
        if verify_cpu is None and re.search(r'^verify\s.*\n', text, re.M):
            verify_cpu = cpu_seconds(pid)
    proc.wait()
    m = re.search(r'^verify\s*\|\s*(\d+)\s*\|\s*([\d.]+)', text, re.M)
    if not m:
        sys.exit('no verify line from the reference:\n' + text)
    iterations, wall = int(m.group(1)), float(m.group(2))
    return iterations / wall, iterations / (verify_cpu - sign_cpu)

def run_ours(path, filt, seconds):
    out = subprocess.run(['setsid', '-w', path, f'--benchmark_filter={filt}', f'--benchmark_min_time={seconds}'],
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r'^BM_\S+\s+([\d.]+) ns\s+([\d.]+) ns', out, re.M)
    if not m:
        sys.exit('no result from ' + path + ':\n' + out)
    return 1e9 / float(m.group(1)), 1e9 / float(m.group(2))

def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument('--pairs', type=int, default=7)
    ap.add_argument('--seconds', type=int, default=3)
    ap.add_argument('--filter', default='BM_Verify/avx512vl')
    ap.add_argument('--reference', default=os.path.join(here, '../../shared/tools/reference/liboqs-speed-sig'))
    ap.add_argument('--bench', action='append', help='mldsa44_bench binaries (default build-bench/bench/mldsa44_bench)')
    a = ap.parse_args()
    benches = a.bench or [os.path.join(here, '../build-bench/bench/mldsa44_bench')]
    ratios = {b: ([], []) for b in benches}
    print(f'{"pair":>4} {"reference wall/s":>17} {"cpu/s":>9}  ' + '  '.join(f'{"ours wall/s":>12} {"cpu/s":>9} {"wall x":>7} {"cpu x":>6}' for _ in benches))
    for i in range(a.pairs):
        ref_wall, ref_cpu = run_reference(a.reference, a.seconds)
        row = f'{i + 1:>4} {ref_wall:17.0f} {ref_cpu:9.0f}  '
        for b in benches:
            wall, cpu = run_ours(b, a.filter, a.seconds)
            ratios[b][0].append(wall / ref_wall)
            ratios[b][1].append(cpu / ref_cpu)
            row += f'{wall:12.0f} {cpu:9.0f} {wall / ref_wall:7.2f} {cpu / ref_cpu:6.2f}  '
        print(row, flush=True)
    for b in benches:
        print(f'median of {a.pairs} pairs, {b}: wall {statistics.median(ratios[b][0]):.2f}x, '
              f'cpu {statistics.median(ratios[b][1]):.2f}x')

main()
