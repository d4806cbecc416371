#!/usr/bin/env python3
"""Times quessel against the tools users would otherwise pick, in one run on
one generated table, as whole processes: median wall time of several runs
and peak memory (max RSS). Also times one idle cycle over a tree of tables
against `find`.

quessel is the real service: started in a directory with its config.json
(overwrite on), timed until its "OK:" line, then killed. Each run replaces
the CSV of the run before through its temporary file, synced to the disk
before the rename, as every conversion does; every other tool likewise
replaces its previous output.

    scripts/bench.sh [--records N] [--runs N] [--idle-tables N]
                     [--idle-dirs N] [--only-quessel] [--no-text-keys]

The text keys (memo, encoding "utf-8", bom) are timed against pgdbf's own
code-page conversion (-s), on the table and on a copy whose city names hold
letters of code page 1252 outside ASCII, so that the converter really runs.
"""

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(cmd, cwd=None, stdout=subprocess.DEVNULL, shell=False):
    """Runs a command to its end; returns wall seconds and peak RSS in KiB.
    GNU time measures the memory: a child forked from this interpreter would
    count the interpreter's own pages in its peak."""
    if shell:
        cmd = ["/bin/sh", "-c", cmd]
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        status = subprocess.call(["/usr/bin/time", "-q", "-f", "%M", "-o", report.name] + cmd,
                                 cwd=cwd, stdout=stdout, stderr=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        if status != 0:
            raise RuntimeError("command failed: %r" % (cmd,))
        return wall, int(report.read().split()[-1])


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def run_service(binary, workdir, until):
    """Starts the service in `workdir`, waits for a line starting with
    `until`, kills it; returns wall seconds to that line and peak RSS."""
    start = time.perf_counter()
    proc = subprocess.Popen([binary], cwd=workdir, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    buf = b""
    while True:
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            raise RuntimeError("service ended early:\n" + buf.decode(errors="replace"))
        buf += chunk
        lines = buf.split(b"\n")
        if any(l.startswith(until) for l in lines[:-1]):
            break
    wall = time.perf_counter() - start
    rss = peak_rss_kib(proc.pid)
    proc.kill()
    proc.wait()
    proc.stdout.close()
    if b"ERROR:" in buf and until != b"ERROR:":
        raise RuntimeError("service reported an error:\n" + buf.decode(errors="replace"))
    return wall, rss


def machine():
    """One line naming what the figures were measured on."""
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%d cores (%s), %s %s" % (os.cpu_count() or 0, model, platform.system(),
                                      platform.release())


def text_key_peers(quessel, table, work):
    """quessel with memo, UTF-8 output and byte-order mark on, and pgdbf
    converting from code page 1252, on `table` and on an accented copy."""
    accented = os.path.join(work, "accented", "big.dbf")
    os.makedirs(os.path.dirname(accented), exist_ok=True)
    with open(table, "rb") as f:
        data = f.read()
    # Same lengths, so the layout stays: only the letters change.
    for plain, letters in ((b"Zurich", b"Z\xfcrich"), (b"Krakow", b"Krak\xf3w"),
                           (b"Praha ", b"Praha\xa0"), (b"Wien  ", b"Wi\xe9n  ")):
        assert len(plain) == len(letters)
        data = data.replace(plain, letters)
    with open(accented, "wb") as f:
        f.write(data)
    peers = []
    for label, path in (("", table), (", accented", accented)):
        svc = os.path.join(work, "svc-text" + label.replace(", ", "-"))
        os.makedirs(svc, exist_ok=True)
        with open(os.path.join(svc, "config.json"), "w") as f:
            json.dump({"watch_dir": path, "output_dir": os.path.join(work, "out-text"),
                       "interval": 3600, "overwrite": True, "memo": True,
                       "encoding": "utf-8", "bom": True}, f)
        peers.append(("quessel memo+utf-8+bom" + label,
                      lambda svc=svc: run_service(quessel, svc, b"OK:")))
        peers.append(("pgdbf -s cp1252" + label,
                      lambda path=path: run("pgdbf -s cp1252 '%s' > '%s/pg-s.sql'"
                                            % (path, work), shell=True)))
    return peers


def print_text_key_ratios(results):
    for label in ("", ", accented"):
        q = results.get("quessel memo+utf-8+bom" + label)
        pg = results.get("pgdbf -s cp1252" + label)
        if q and pg:
            print("pgdbf -s / quessel with memo, utf-8, bom%s: %.2f" % (label, pg[0] / q[0]))


def median_of(runs, fn):
    results = [fn() for _ in range(runs)]
    return statistics.median(r[0] for r in results), max(r[1] for r in results)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle-tables", type=int, default=10_000)
    parser.add_argument("--idle-dirs", type=int, default=100)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--work", default=None, help="scratch directory")
    parser.add_argument("--only-quessel", action="store_true",
                        help="time quessel and cat only (for quick profiling rounds)")
    parser.add_argument("--no-text-keys", action="store_true",
                        help="leave out quessel with memo, utf-8 and bom against pgdbf -s")
    args = parser.parse_args()

    quessel = os.path.join(args.build, "quessel")
    gen = os.path.join(args.build, "tools", "quessel-gen")
    work = args.work or tempfile.mkdtemp(prefix="quessel-bench-")
    os.makedirs(work, exist_ok=True)
    tables = os.path.join(work, "tables")
    os.makedirs(tables, exist_ok=True)
    table = os.path.join(tables, "big.dbf")
    subprocess.check_call([gen, "table", table, "--records", str(args.records), "--seed", "7"])
    size_mb = os.path.getsize(table) / 1e6
    print("machine: %s" % machine())
    print("table: %s, %d records, %.1f MB" % (table, args.records, size_mb))

    svc = os.path.join(work, "svc")
    os.makedirs(svc, exist_ok=True)
    with open(os.path.join(svc, "config.json"), "w") as f:
        json.dump({"watch_dir": tables, "output_dir": os.path.join(work, "out"),
                   "interval": 3600, "overwrite": True}, f)

    def quessel_run():
        return run_service(quessel, svc, b"OK:")

    py_dbfread = ("import csv,sys,dbfread\n"
                  "t=dbfread.DBF(sys.argv[1],encoding='latin-1',char_decode_errors='replace')\n"
                  "w=csv.writer(open(sys.argv[2],'w',newline=''))\n"
                  "w.writerow(t.field_names)\n"
                  "[w.writerow(list(r.values())) for r in t]\n")
    peers = [
        ("quessel", quessel_run),
        ("cat (floor)", lambda: run("cat '%s' > '%s/copy'" % (table, work), shell=True)),
        # Through the shell, as for cat: replacing the previous output (its
        # truncation) is part of every tool's time, quessel's included.
        ("pgdbf", lambda: run("pgdbf '%s' > '%s/pg.sql'" % (table, work), shell=True)),
        # ogr2ogr refuses to write over an existing CSV.
        ("ogr2ogr -f CSV", lambda: run("rm -f '%s/ogr.csv' && ogr2ogr -f CSV '%s/ogr.csv' '%s'"
                                       % (work, work, table), shell=True)),
        ("dbfread + csv", lambda: run([sys.executable if shutil.which("python3") is None
                                       else "/usr/bin/python3", "-c", py_dbfread, table,
                                       os.path.join(work, "py.csv")])),
    ]
    if args.only_quessel:
        peers = peers[:2]
    elif not args.no_text_keys:
        peers += text_key_peers(quessel, table, work)
    results = {}
    for name, fn in peers:
        tool = {"pgdbf": "pgdbf", "ogr2ogr -f CSV": "ogr2ogr"}.get(name.split(" -s")[0])
        if tool and shutil.which(tool) is None:
            print("skipping %s: not installed" % name)
            continue
        try:
            fn()  # warm the page cache and any interpreter start
            results[name] = median_of(args.runs, fn)
        except RuntimeError as e:
            print("skipping %s: %s" % (name, e))
    q_wall = results["quessel"][0]
    print()
    print("| tool | wall (median of %d) | MB/s | peak memory | quessel / tool |" % args.runs)
    print("|---|---|---|---|---|")
    for name, (wall, rss) in results.items():
        print("| %s | %.3f s | %.0f | %.1f MiB | %.2f |" % (
            name, wall, size_mb / wall, rss / 1024, q_wall / wall))
    print_text_key_ratios(results)

    if args.idle_tables > 0:
        tree = os.path.join(work, "tree")
        shutil.rmtree(tree, ignore_errors=True)
        subprocess.check_call([gen, "tree", tree, "--tables", str(args.idle_tables),
                               "--dirs", str(args.idle_dirs), "--records", "3"])
        # A broken table last in walk order marks the end of each cycle.
        with open(os.path.join(tree, "zzz.dbf"), "wb"):
            pass
        idle = os.path.join(work, "idle")
        os.makedirs(idle, exist_ok=True)
        with open(os.path.join(idle, "config.json"), "w") as f:
            json.dump({"watch_dir": tree, "output_dir": os.path.join(work, "idle-out"),
                       "interval": 3600}, f)
        run_service(quessel, idle, b"ERROR:")  # converts everything once
        q = median_of(args.runs, lambda: run_service(quessel, idle, b"ERROR:"))
        f = median_of(args.runs, lambda: run(["find", tree, "-name", "*.dbf"]))
        print()
        print("idle cycle over %d tables in %d directories:" % (args.idle_tables, args.idle_dirs))
        print("| what | wall (median of %d) | peak memory |" % args.runs)
        print("|---|---|---|")
        print("| quessel idle cycle (process start to end of walk) | %.3f s | %.1f MiB |" % (q[0], q[1] / 1024))
        print("| find DIR -name '*.dbf' | %.3f s | %.1f MiB |" % (f[0], f[1] / 1024))
        print("| ratio | %.2f | |" % (q[0] / f[0]))
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
