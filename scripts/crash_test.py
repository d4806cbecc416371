#!/usr/bin/env python3
"""Crash safety: kills the real service with SIGKILL at random moments while
it converts a large table, many times, and checks after every kill that the
file under the CSV's name is either absent or byte-identical to a complete
conversion, and that the next start converts the table completely.

Two situations alternate: a first conversion (no CSV yet), and overwriting
a complete CSV of an older version of the table, where the file must be the
old or the new complete CSV, never a mix or a cut. After each restart no
temporary file of the killed service may be left.

    scripts/crash_test.py --binary build/linux/quessel \
        --generator build/linux/tools/quessel-gen [--kills 150] [--records N]
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time


TEMPORARY = re.compile(r"^\.quessel-[0-9a-f]{16}\.tmp$")


def temporaries(out):
    """Temporary files in the output directory."""
    return [n for n in os.listdir(out) if TEMPORARY.match(n)]


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class Run:
    def __init__(self, binary, cwd):
        self.proc = subprocess.Popen([binary], cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)

    def wait_ok(self, timeout=120):
        end = time.monotonic() + timeout
        buf = b""
        while b"\nOK: " not in b"\n" + buf:
            if time.monotonic() > end:
                raise AssertionError("no OK line in time:\n" + buf.decode(errors="replace"))
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError("service ended:\n" + buf.decode(errors="replace"))
            buf += chunk
        if b"ERROR:" in buf:
            raise AssertionError("service reported an error:\n" + buf.decode(errors="replace"))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.proc.stdout.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--kills", type=int, default=150)
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)

    work = tempfile.mkdtemp(prefix="quessel-crash-")
    tables = os.path.join(work, "tables")
    out = os.path.join(work, "out")
    os.makedirs(tables)
    csv = os.path.join(out, "big.csv")
    table = os.path.join(tables, "big.dbf")
    versions = {}
    for version in (1, 2):
        path = os.path.join(work, "big-v%d.dbf" % version)
        subprocess.check_call([args.generator, "table", path, "--records",
                               str(args.records), "--seed", str(version)])
        versions[version] = path

    def configure(overwrite):
        with open(os.path.join(work, "config.json"), "w") as f:
            json.dump({"watch_dir": "tables", "output_dir": "out",
                       "interval": 3600, "overwrite": overwrite}, f)

    def install(version):
        shutil.copyfile(versions[version], table + ".new")
        os.replace(table + ".new", table)

    # Complete conversions of both versions are the reference.
    configure(True)
    complete = {}
    duration = 0.0
    for version in (1, 2):
        install(version)
        started = time.monotonic()
        r = Run(binary, work)
        r.wait_ok()
        duration = max(duration, time.monotonic() - started)
        r.kill()
        complete[version] = digest(csv)
        shutil.copyfile(csv, os.path.join(work, "complete-v%d.csv" % version))

    partial_seen = 0
    # Where the kills landed: before the temporary file was made (the old
    # state), while it was being written, or after the new CSV was in place.
    landed = {"before": 0, "during": 0, "after": 0}
    for k in range(args.kills):
        overwriting = k % 2 == 1
        if overwriting:
            # A complete CSV of version 1 exists; version 2 replaces it.
            shutil.copyfile(os.path.join(work, "complete-v1.csv"), csv)
            install(2)
            allowed = {complete[1]: "old", complete[2]: "new"}
        else:
            if os.path.exists(csv):
                os.remove(csv)
            install(1)
            allowed = {complete[1]: "new"}
        configure(overwriting)
        r = Run(binary, work)
        time.sleep(rng.uniform(0, duration * 1.1))
        r.kill()
        state = "before"
        if os.path.exists(csv):
            found = allowed.get(digest(csv))
            if found is None:
                partial_seen += 1
                print("kill %d: PARTIAL CSV (%d bytes)" % (k, os.path.getsize(csv)))
            elif found == "new":
                state = "after"
        if temporaries(out):
            state = "during"
        landed[state] += 1
        # The next start converts the table completely.
        configure(True)
        r = Run(binary, work)
        r.wait_ok()
        r.kill()
        expected = complete[2] if overwriting else complete[1]
        if digest(csv) != expected:
            partial_seen += 1
            print("kill %d: restart did not give the complete CSV" % k)
        # The restart removed what the killed service left.
        if temporaries(out):
            partial_seen += 1
            print("kill %d: temporary files left after the restart: %s"
                  % (k, temporaries(out)))

    print("seed %d: %d kills, %d partial CSVs; kills before the conversion wrote: %d, "
          "during it (temporary file left): %d, after the CSV was in place: %d; "
          "%d records, one run to OK takes %.2f s"
          % (seed, args.kills, partial_seen, landed["before"], landed["during"],
             landed["after"], args.records, duration))
    shutil.rmtree(work, ignore_errors=True)
    if partial_seen:
        sys.exit(1)
    print("%d passed, 0 failed" % args.kills)


if __name__ == "__main__":
    main()
