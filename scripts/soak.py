#!/usr/bin/env python3
"""Soak run: the service converts a generated tree of tables (10,000 in 100
directories by default) with overwriting on, for several cycles. Checks
every CSV byte for byte against an independent model of the conversion,
checks that memory stays flat across cycles, then times an idle cycle (every
CSV present) against `find`.

    scripts/soak.py --binary build/linux/quessel \
        --generator build/linux/tools/quessel-gen [--tables N] [--cycles N]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import reference


def status_kib(pid, key):
    """A memory figure of /proc/PID/status in KiB: VmRSS (resident now) or
    VmHWM (the peak)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def read_until(proc, buf, marker, count):
    while buf.count(marker) < count:
        chunk = os.read(proc.stdout.fileno(), 1 << 20)
        if not chunk:
            raise RuntimeError("service ended")
        buf += chunk
    return buf


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--tables", type=int, default=10_000)
    parser.add_argument("--dirs", type=int, default=100)
    parser.add_argument("--records", type=int, default=20)
    parser.add_argument("--cycles", type=int, default=3)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    work = tempfile.mkdtemp(prefix="quessel-soak-")
    tree = os.path.join(work, "tree")
    subprocess.check_call([args.generator, "tree", tree, "--tables", str(args.tables),
                           "--dirs", str(args.dirs), "--records", str(args.records)])
    # An empty table last in walk order fails every cycle and so marks its end.
    open(os.path.join(tree, "zzz.dbf"), "wb").close()
    out = os.path.join(work, "out")

    def configure(overwrite):
        with open(os.path.join(work, "config.json"), "w") as f:
            json.dump({"watch_dir": tree, "output_dir": out, "interval": 1,
                       "overwrite": overwrite}, f)

    configure(True)
    proc = subprocess.Popen([binary], cwd=work, stdout=subprocess.PIPE)
    buf = b""
    samples = []
    started = time.monotonic()
    marker = b"ERROR: invalid DBF header: EOF\n"
    for cycle in range(1, args.cycles + 1):
        buf = read_until(proc, buf, marker, cycle)
        samples.append(status_kib(proc.pid, "VmRSS"))
        print("cycle %d done after %.1f s, RSS %d KiB" % (cycle, time.monotonic() - started, samples[-1]))
    # The kernel updates the peak lazily; a sample may lie above it.
    peak = max([status_kib(proc.pid, "VmHWM")] + samples)
    proc.kill()
    proc.wait()
    text = buf.decode("utf-8", "replace")
    errors = [l for l in text.split("\n") if l.startswith("ERROR:") and l + "\n" != marker.decode()]
    oks = text.count("\nOK: ")

    mismatches = 0
    checked = 0
    for d in sorted(os.listdir(tree)):
        sub = os.path.join(tree, d)
        if not os.path.isdir(sub):
            continue
        for name in sorted(os.listdir(sub)):
            with open(os.path.join(sub, name), "rb") as f:
                expected, _, _ = reference.convert(f.read())
            with open(os.path.join(out, name[:-4] + ".csv"), "rb") as f:
                if f.read() != expected:
                    mismatches += 1
                    print("MISMATCH: " + name)
            checked += 1
    leftovers = [n for n in os.listdir(out) if not n.endswith(".csv")]

    # Idle cycle: every CSV present, so the cycle only walks and queries.
    configure(False)
    idle = []
    for _ in range(5):
        t0 = time.perf_counter()
        p = subprocess.Popen([binary], cwd=work, stdout=subprocess.PIPE)
        read_until(p, b"", marker, 1)
        idle.append(time.perf_counter() - t0)
        p.kill()
        p.wait()
    idle.sort()
    t0 = time.perf_counter()
    subprocess.run(["find", tree, "-name", "*.dbf"], stdout=subprocess.DEVNULL, check=True)
    find_time = time.perf_counter() - t0

    growth = samples[-1] - samples[0]
    print("tables %d in %d directories, %d cycles, %d conversions, %d CSVs checked, "
          "%d mismatches, %d unexpected errors, %d leftover files" % (
              args.tables, args.dirs, args.cycles, oks, checked, mismatches,
              len(errors), len(leftovers)))
    print("RSS per cycle (KiB): %s; growth %d KiB; peak %d KiB" % (samples, growth, peak))
    print("idle cycle (median of 5, process start to end of walk): %.3f s; find: %.3f s"
          % (idle[2], find_time))
    shutil.rmtree(work, ignore_errors=True)
    failed = mismatches or errors or leftovers or growth > 1024 or oks != args.tables * args.cycles
    print("%d passed, %d failed" % (0 if failed else 1, 1 if failed else 0))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
