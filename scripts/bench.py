#!/usr/bin/env python3
"""Times quessel against the tools users would otherwise pick, in one run on
one generated table, as whole processes: median wall time of several runs
and peak memory (max RSS). Also times one idle cycle over a tree of tables
against `find`, and the Windows build under Wine against the native one.

quessel is the real service: started in a directory with its config.json
(overwrite on), timed until its "OK:" line, then killed. Each run replaces
the CSV of the run before through its temporary file, synced to the disk
before the rename, as every conversion does; every other tool likewise
replaces its previous output. The durable copy is the floor for publishing
the same CSV bytes safely: the finished CSV copied to a temporary file in
the output directory, synced, and renamed over the copy of the run before.

quessel.exe runs under Wine (a persistent wineserver, so Wine's own start
is paid once) on the same table and tree; its ratio to the native build is
taken from the settings line to the "OK:" (or end-of-cycle) line, the part
that is quessel's own work, since starting a Windows process under Wine
costs a second or so that says nothing about quessel.

    scripts/bench.sh [--records N] [--runs N] [--idle-tables N]
                     [--idle-dirs N] [--first-tables N] [--first-records N]
                     [--only-quessel] [--no-text-keys] [--no-csv-keys]
                     [--no-wine] [--no-workers] [--formats] [--formats-only]
                     [--changes] [--changes-only]
                     [--no-service] [--service-only] [--large-records N]
                     [--quiet-seconds N]

With --formats (alone with --formats-only), three figures of the table
formats, each a ratio on this machine: a table of 100,000 records with a
dBase III memo each, memo text on against off, as whole processes from
their start to the "OK:" line (target at most 2); 1,000,000 records of code
page 1251 text, encoding "utf-8" against "raw", from the settings line to
the "OK:" line (target at most 1.3), both run in turn and taken pair by
pair; and the peak memory of a conversion whose 64 MiB memo file claims a
length of 0xFFFFFFFF (target below 16 MiB).

The text keys (memo, encoding "utf-8", bom) are timed against pgdbf's own
code-page conversion (-s), on the table and on a copy whose city names hold
letters of code page 1252 outside ASCII, so that the converter really runs.

The CSV keys ("delimiter": ";" and "decimal": ",", the settings for Excel
in the comma-decimal locales) are timed on the same table against the
default in the same run; the target is at most 1.1 times the default.

With --changes (alone with --changes-only), the change files: the table of
1,000,000 records with 1 % of its records changed before each conversion,
converted with "changes_dir" and without it in turn, pair by pair, from the
settings line to the "OK:" line (target at most 1.3), and the peak memory
of the conversions with "changes_dir" (target below 16 MiB).

On the idle tree, a running service is measured too (bench_service.py;
--no-service leaves it out, --service-only runs nothing else): the time
from a table's save to its CSV with "watch_events" (95th percentile of 20
saves, target at most 1 s; under Wine too), the CPU of a quiet minute with
and without it, and an idle cycle with "status_file" against one without
(target at most 1.1). --large-records N adds a table of N records
(18,000,000: 2.5 GB, about 4 GB of disk with its CSV, removed after)
timed per MB against the table of --records, with one and two workers
(target at most 1.1).

The same table with "workers": 2 is timed in turn with "workers": 1 and the
durable copy, round by round (--no-workers leaves it out): targets at most
1.1 times the durable copy and at most 0.7 times one worker. Every figure
with a target is printed beside it as it is measured, and all of them in
one table at the end.
"""

import argparse
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import bench_service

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


def run_service(command, workdir, until, env=None):
    """Starts the service in `workdir`, waits for a line starting with
    `until`, kills it; returns wall seconds to that line, peak RSS, and the
    seconds from the settings' "Interval:" line to it (the service's own
    work, without the process start)."""
    start = time.perf_counter()
    proc = subprocess.Popen(command, cwd=workdir, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env,
                            start_new_session=True)
    buf = b""
    settled = None
    while True:
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            raise RuntimeError("service ended early:\n" + buf.decode(errors="replace"))
        now = time.perf_counter()
        buf += chunk
        lines = buf.split(b"\n")
        if settled is None and any(l.startswith(b"Interval:") for l in lines[:-1]):
            settled = now
        if any(l.startswith(until) for l in lines[:-1]):
            break
    wall = now - start
    # Under Wine the service's pages belong to another process; its peak is
    # not measured there.
    rss = peak_rss_kib(proc.pid) if env is None else 0
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    proc.stdout.close()
    if b"ERROR:" in buf and until != b"ERROR:":
        raise RuntimeError("service reported an error:\n" + buf.decode(errors="replace"))
    return wall, rss, now - settled


# Every figure that has a target, in the order measured: (what, measured,
# target, how it is judged); printed together at the end.
TARGETS = []


def target(what, measured, limit, unit=""):
    """Records a figure whose target is `limit` at most and prints it beside
    that target."""
    met = measured <= limit
    TARGETS.append((what, measured, limit, unit, met))
    print("%s: %.2f%s (target at most %.2f%s: %s)"
          % (what, measured, unit, limit, unit, "met" if met else "missed"))


def print_targets():
    if not TARGETS:
        return
    print()
    print("| figure | measured | target | |")
    print("|---|---|---|---|")
    for what, measured, limit, unit, met in TARGETS:
        print("| %s | %.2f%s | at most %.2f%s | %s |"
              % (what, measured, unit, limit, unit, "met" if met else "missed"))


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
                      lambda svc=svc: run_service([quessel], svc, b"OK:")[:2]))
        peers.append(("pgdbf -s cp1252" + label,
                      lambda path=path: run("pgdbf -s cp1252 '%s' > '%s/pg-s.sql'"
                                            % (path, work), shell=True)))
    return peers


CSV_KEYS = "quessel delimiter ; decimal ,"


def csv_key_peer(quessel, tables, work):
    """quessel writing the table with the semicolon and the decimal comma."""
    svc = os.path.join(work, "svc-csv-keys")
    os.makedirs(svc, exist_ok=True)
    with open(os.path.join(svc, "config.json"), "w") as f:
        json.dump({"watch_dir": tables, "output_dir": os.path.join(work, "out-csv-keys"),
                   "interval": 3600, "overwrite": True, "delimiter": ";",
                   "decimal": ","}, f)
    return (CSV_KEYS, lambda: run_service([quessel], svc, b"OK:")[:2])


def print_text_key_ratios(results):
    for label in ("", ", accented"):
        q = results.get("quessel memo+utf-8+bom" + label)
        pg = results.get("pgdbf -s cp1252" + label)
        if q and pg:
            print("pgdbf -s / quessel with memo, utf-8, bom%s: %.2f" % (label, pg[0] / q[0]))


def dbf_bytes(version, fields, records, driver=0):
    """A table: `fields` as (name, type, length), `records` as the bytes of
    each record behind its flag byte."""
    size = 1 + sum(length for _, _, length in fields)
    header_size = 32 + 32 * len(fields) + 1
    out = bytearray(32)
    out[0] = version
    out[4:8] = len(records).to_bytes(4, "little")
    out[8:10] = header_size.to_bytes(2, "little")
    out[10:12] = size.to_bytes(2, "little")
    out[29] = driver
    for name, kind, length in fields:
        d = bytearray(32)
        d[0:len(name)] = name.encode()
        d[11] = ord(kind)
        d[16] = length
        out += d
    out += b"\r"
    out += b"".join(b" " + r for r in records)
    return bytes(out)


def overwriting_service(quessel, work, name, table_dir, **keys):
    """A run of the service over `table_dir` with overwrite on and `keys`,
    in a directory of its own, timed to its "OK:" line."""
    svc = os.path.join(work, "svc-" + name)
    os.makedirs(svc, exist_ok=True)
    config = {"watch_dir": table_dir, "output_dir": os.path.join(work, "out-" + name),
              "interval": 3600, "overwrite": True}
    config.update(keys)
    with open(os.path.join(svc, "config.json"), "w") as f:
        json.dump(config, f)
    return lambda: run_service([quessel], svc, b"OK:")


def format_figures(quessel, work, runs):
    """The three figures of the table formats: memo text on against off,
    utf-8 against raw for code page 1251, and peak memory with a corrupt
    memo length."""
    def service(name, table_dir, **keys):
        return overwriting_service(quessel, work, name, table_dir, **keys)

    def timed(fn):
        fn()  # warm the page cache
        return median_of(runs, fn)

    print()
    print("table formats:")
    print("| what | settings line to OK (median of %d) | peak memory |" % runs)
    print("|---|---|---|")

    # 100,000 records, each with a dBase III memo of one block.
    memo_dir = os.path.join(work, "formats-memo")
    os.makedirs(memo_dir, exist_ok=True)
    records, blocks = [], [b"\0" * 512]
    for i in range(100_000):
        text = b"memo number %d, a line of text\r\nand a second one" % i
        blocks.append((text + b"\x1a\x1a").ljust(512, b"\0"))
        records.append(b"%-8d" % i + b"%10d" % (i + 1))
    with open(os.path.join(memo_dir, "memo.dbf"), "wb") as f:
        f.write(dbf_bytes(0x83, [("ID", "C", 8), ("NOTE", "M", 10)], records))
    with open(os.path.join(memo_dir, "memo.dbt"), "wb") as f:
        f.write(b"".join(blocks))
    off = timed(service("memo-off", memo_dir))
    on = timed(service("memo-on", memo_dir, memo=True))
    print("| 100,000 records, dBase III memo, memo off | %.3f s | %.1f MiB |" % (off[2], off[1] / 1024))
    print("| 100,000 records, dBase III memo, memo on | %.3f s | %.1f MiB |" % (on[2], on[1] / 1024))
    # The target is taken on whole processes, memo text on and off in turn,
    # pair by pair: a run this short moves with the machine's load.
    memo_ratio = paired_ratio(max(runs, 15), service("memo-on", memo_dir, memo=True),
                              service("memo-off", memo_dir))

    # 1,000,000 records of code page 1251 text (language driver 0xC9).
    cp_dir = os.path.join(work, "formats-1251")
    os.makedirs(cp_dir, exist_ok=True)
    words = [w.encode("cp1251") for w in ("Москва", "Новосибирск", "Екатеринбург",
                                          "Казань", "Нижний Новгород", "Самара")]
    records = [words[i % 6].ljust(20) + words[(i * 7) % 6].ljust(20) + b"%10d" % i
               for i in range(1_000_000)]
    with open(os.path.join(cp_dir, "cp.dbf"), "wb") as f:
        f.write(dbf_bytes(0x03, [("CITY", "C", 20), ("REGION", "C", 20), ("N", "N", 10)],
                          records, driver=0xC9))
    raw = timed(service("cp-raw", cp_dir))
    utf8 = timed(service("cp-utf8", cp_dir, encoding="utf-8"))
    cp_ratio = paired_ratio(runs, service("cp-utf8", cp_dir, encoding="utf-8"),
                            service("cp-raw", cp_dir), figure=2)
    print("| 1,000,000 records, code page 1251, raw | %.3f s | %.1f MiB |" % (raw[2], raw[1] / 1024))
    print("| 1,000,000 records, code page 1251, utf-8 | %.3f s | %.1f MiB |" % (utf8[2], utf8[1] / 1024))

    # A 64 MiB .fpt whose one memo claims 0xFFFFFFFF bytes.
    bad_dir = os.path.join(work, "formats-corrupt")
    os.makedirs(bad_dir, exist_ok=True)
    with open(os.path.join(bad_dir, "bad.dbf"), "wb") as f:
        f.write(dbf_bytes(0x30, [("NOTE", "M", 4)], [(8).to_bytes(4, "little")]))
    with open(os.path.join(bad_dir, "bad.fpt"), "wb") as f:
        header = bytearray(512)
        header[6:8] = (64).to_bytes(2, "big")
        f.write(header)
        f.write(b"\0\0\0\1\xff\xff\xff\xff")
        f.truncate(64 * 1024 * 1024)
    bad_svc = os.path.join(work, "svc-corrupt")
    os.makedirs(bad_svc, exist_ok=True)
    with open(os.path.join(bad_svc, "config.json"), "w") as f:
        json.dump({"watch_dir": bad_dir, "output_dir": os.path.join(work, "out-corrupt"),
                   "interval": 3600, "overwrite": True, "memo": True}, f)
    bad = timed(lambda: run_service([quessel], bad_svc, b"ERROR:"))
    print("| one memo of 0xFFFFFFFF bytes in a 64 MiB .fpt (fails) | %.3f s | %.1f MiB |"
          % (bad[2], bad[1] / 1024))

    print("memo on / off, settings line to OK: %.2f" % (on[2] / off[2]))
    for what, ratio, limit in (("memo on / off, process start to OK, pair by pair", memo_ratio, 2.0),
                                ("utf-8 / raw, code page 1251, pair by pair", cp_ratio, 1.3)):
        target(what, ratio, limit)
    peak = bad[1] / 1024
    TARGETS.append(("peak memory with a corrupt memo length", peak, 16.0, " MiB", peak < 16))
    print("peak memory with a corrupt memo length: %.1f MiB (target below 16: %s)"
          % (peak, "met" if peak < 16 else "missed"))


def changes_figures(gen, quessel, work, runs, records):
    """A conversion that writes a change file against one that does not,
    with 1 % of the records changed before each of the first, and the first
    one's peak memory."""
    import random
    tables = os.path.join(work, "changes-table")
    os.makedirs(tables, exist_ok=True)
    table = os.path.join(tables, "big.dbf")
    subprocess.check_call([gen, "table", table, "--records", str(records), "--seed", "11"])
    with open(table, "rb") as f:
        head = f.read(32 * 64)
    header_size = int.from_bytes(head[8:10], "little")
    record_size = int.from_bytes(head[10:12], "little")
    # The first text field: a changed letter there changes the CSV line.
    offset, at = 1, 32
    while head[at] != 0x0D and chr(head[at + 11]) != "C":
        offset += head[at + 16]
        at += 32
    picks = random.Random(3).sample(range(records), records // 100)

    def change():
        with open(table, "r+b") as f:
            for i in picks:
                f.seek(header_size + i * record_size + offset)
                byte = f.read(1)[0]
                f.seek(-1, os.SEEK_CUR)
                f.write(bytes([byte ^ 0x20 if chr(byte).isalpha() else byte]))

    def service(name, **keys):
        return overwriting_service(quessel, work, name, tables, **keys)

    changes_dir = os.path.join(work, "changes")
    with_changes = service("changes", changes_dir=changes_dir,
                           state_dir=os.path.join(work, "changes-state"))
    without = service("no-changes")
    # The first conversion with changes writes every record: a reset.
    with_changes(), without()
    pairs = []
    for _ in range(runs):
        change()
        pairs.append((with_changes(), without()))
        shutil.rmtree(changes_dir, ignore_errors=True)
    ratio = statistics.median(c[2] / p[2] for c, p in pairs)
    peak = max(c[1] for c, p in pairs) / 1024
    print()
    print("change files, %d records, 1 %% changed before each conversion:" % records)
    print("| what | settings line to OK (median of %d, in turn) | peak memory |" % runs)
    print("|---|---|---|")
    print("| without changes_dir | %.3f s | %.1f MiB |"
          % (statistics.median(p[2] for c, p in pairs), max(p[1] for c, p in pairs) / 1024))
    print("| with changes_dir | %.3f s | %.1f MiB |"
          % (statistics.median(c[2] for c, p in pairs), peak))
    target("changes_dir / without, 1 % changed, pair by pair", ratio, 1.3)
    TARGETS.append(("peak memory with changes_dir", peak, 16.0, " MiB", peak < 16))
    print("peak memory with changes_dir: %.1f MiB (target below 16: %s)"
          % (peak, "met" if peak < 16 else "missed"))


def paired_ratio(runs, fa, fb, figure=0):
    """The median of the ratios of `fa`'s figure to `fb`'s (0: the wall
    time; 2: from the settings line), run in turn `runs` times after one
    run of each."""
    fa(), fb()
    return statistics.median(fa()[figure] / fb()[figure] for _ in range(runs))


def median_of(runs, fn):
    """Median wall time and largest peak memory of `runs` runs, and the
    median of the third figure when the runs give one."""
    results = [fn() for _ in range(runs)]
    median = (statistics.median(r[0] for r in results), max(r[1] for r in results))
    if len(results[0]) > 2:
        median += (statistics.median(r[2] for r in results),)
    return median


class Wine:
    """quessel.exe under Wine, in a prefix of its own with one wineserver
    kept running for all runs."""

    def __init__(self, exe, prefix):
        self.exe = exe
        self.env = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=prefix)
        subprocess.call(["wineboot", "--init"], env=self.env,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.server = subprocess.Popen(["wineserver", "-f", "-p"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def run(self, workdir, until):
        return run_service(["wine", self.exe], workdir, until, env=self.env)

    def close(self):
        subprocess.call(["wineserver", "-k"], env=self.env,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.server.wait()


def workers_figures(args, tables, work, quessel, one_worker, durable):
    """The one large table with "workers": 2 against "workers": 1 and against
    the durable copy of its CSV, the three in turn in every round so that
    each ratio compares runs under the same load."""
    svc = os.path.join(work, "svc-workers-2")
    os.makedirs(svc, exist_ok=True)
    with open(os.path.join(svc, "config.json"), "w") as f:
        json.dump({"watch_dir": tables, "output_dir": os.path.join(work, "out"),
                   "interval": 3600, "overwrite": True, "workers": 2}, f)
    two = lambda: run_service([quessel], svc, b"OK:")[:2]
    copy = lambda: run(durable, shell=True)
    two()
    rounds = [(one_worker(), two(), copy()) for _ in range(args.runs)]
    one_w = statistics.median(r[0][0] for r in rounds)
    two_w = statistics.median(r[1][0] for r in rounds)
    copy_w = statistics.median(r[2][0] for r in rounds)
    print()
    print("| one table, runs in turn | wall (median of %d) | peak memory |" % args.runs)
    print("|---|---|---|")
    print("| quessel, \"workers\": 1 | %.3f s | %.1f MiB |"
          % (one_w, max(r[0][1] for r in rounds) / 1024))
    print("| quessel, \"workers\": 2 | %.3f s | %.1f MiB |"
          % (two_w, max(r[1][1] for r in rounds) / 1024))
    print("| durable copy of the CSV | %.3f s | %.1f MiB |"
          % (copy_w, max(r[2][1] for r in rounds) / 1024))
    # Ratios pair by pair, then their median: a round's load cancels out.
    target("workers 2 / durable copy",
           statistics.median(r[1][0] / r[2][0] for r in rounds), 1.1)
    target("workers 2 / workers 1",
           statistics.median(r[1][0] / r[0][0] for r in rounds), 0.7)
    target("workers 1 / durable copy",
           statistics.median(r[0][0] / r[2][0] for r in rounds), 1.5)
    # What two workers can reach at best on this machine: the serial part
    # of a one-worker run stays, the rest is shared by the cores there are.
    share = serial_share(quessel, os.path.join(work, "svc"), args.runs)
    if share:
        whole, serial = share
        cores = min(2, os.cpu_count() or 1)
        floor = serial + (whole - serial) / cores
        print("one worker, traced: %.3f s, of which %.3f s serial (start to the table's "
              "open, sync and rename after the last write)" % (whole, serial))
        print("floor of \"workers\": 2 on %d cores: %.2f times one worker, %.2f times the "
              "durable copy" % (cores, floor / whole, floor / whole * one_w / copy_w))


def serial_share(quessel, svc, runs):
    """The parts of one `--once` conversion that no number of workers
    shortens, from the system calls' own times: the process start up to
    the table's open, and the CSV's sync, rename and the folder's sync after
    the last write. Returns the medians (whole, serial) in seconds, or None
    without strace. Only the calls named are traced (seccomp), so the
    conversion between them runs at full speed."""
    if shutil.which("strace") is None:
        return None
    wholes, serials = [], []
    with tempfile.NamedTemporaryFile("r") as trace:
        for _ in range(runs):
            subprocess.check_call(
                ["strace", "--seccomp-bpf", "-f", "-ttt", "-o", trace.name,
                 "-e", "trace=execve,openat,fsync,exit_group", quessel, "--once"],
                cwd=svc, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            trace.seek(0)
            times = {}
            for line in trace.read().splitlines():
                fields = line.split(None, 2)
                if len(fields) < 3:
                    continue
                t, call = float(fields[1]), fields[2]
                if call.startswith("execve("):
                    times.setdefault("start", t)
                elif call.startswith("openat(") and '.dbf"' in call:
                    times.setdefault("table", t)
                elif call.startswith("fsync("):
                    times.setdefault("sync", t)
                elif "exited" in call:
                    times["end"] = t
            if len(times) < 4:
                return None
            wholes.append(times["end"] - times["start"])
            serials.append(times["table"] - times["start"] + times["end"] - times["sync"])
    return statistics.median(wholes), statistics.median(serials)


def first_cycle(args, gen, quessel, work):
    """The first cycle over many small tables with "workers" 1, 2 and 4,
    from the process start to the end of the cycle (a broken table last in
    walk order), against a shell loop that makes a durable copy (copy, sync,
    rename) of each of their CSVs one after another."""
    tree = os.path.join(work, "many")
    shutil.rmtree(tree, ignore_errors=True)
    subprocess.check_call([gen, "tree", tree, "--tables", str(args.first_tables),
                           "--dirs", str(max(1, args.first_tables // 100)),
                           "--records", str(args.first_records)])
    with open(os.path.join(tree, "zzz.dbf"), "wb"):
        pass
    out = os.path.join(work, "many-out")
    figures = {}
    for workers in (1, 2, 4):
        svc = os.path.join(work, "many-%d" % workers)
        os.makedirs(svc, exist_ok=True)
        with open(os.path.join(svc, "config.json"), "w") as f:
            json.dump({"watch_dir": tree, "output_dir": out, "interval": 3600,
                       "workers": workers}, f)

        def fresh_run():
            shutil.rmtree(out, ignore_errors=True)
            return run_service([quessel], svc, b"ERROR:")

        fresh_run()
        figures[workers] = median_of(args.runs, fresh_run)
    copies = os.path.join(work, "many-copies")
    os.makedirs(copies, exist_ok=True)
    loop = ("for f in '%s'/*.csv; do cp \"$f\" '%s/.t' && sync '%s/.t' && "
            "mv -f '%s/.t' \"%s/${f##*/}\"; done" % (out, copies, copies, copies, copies))
    run(loop, shell=True)
    loop_figure = median_of(args.runs, lambda: run(loop, shell=True))
    print()
    print("first cycle over %d tables of %d records:" % (args.first_tables, args.first_records))
    print("| what | wall (median of %d) | peak memory | ratio to 1 worker |" % args.runs)
    print("|---|---|---|---|")
    for workers, (wall, rss, _) in figures.items():
        print("| quessel, \"workers\": %d | %.3f s | %.1f MiB | %.2f |"
              % (workers, wall, rss / 1024, wall / figures[1][0]))
    print("| serial durable copy of each CSV | %.3f s | | %.2f |"
          % (loop_figure[0], loop_figure[0] / figures[1][0]))
    ratio = figures[4][0] / figures[1][0]
    TARGETS.append(("first cycle, 4 workers / 1 worker", ratio, 0.6, "", ratio <= 0.6))
    print("4 workers / 1 worker: %.2f (target at most 0.60: %s); 4 workers / copy loop: "
          "%.2f (target below 1: %s)" % (ratio, "met" if ratio <= 0.6 else "missed",
                                          figures[4][0] / loop_figure[0],
                                          "met" if figures[4][0] < loop_figure[0] else "missed"))


def large_table(args, gen, quessel, work):
    """The table of --large-records against the table of --records, time
    per MB from the settings line to the "OK:" line, one and two workers,
    runs of the two sizes alternating; both tables are removed after."""
    sizes = {}
    dirs = {}
    for name, records in (("small", args.records), ("large", args.large_records)):
        tables = os.path.join(work, "size-" + name)
        os.makedirs(tables, exist_ok=True)
        table = os.path.join(tables, "t.dbf")
        subprocess.check_call([gen, "table", table, "--records", str(records), "--seed", "7"],
                              stdout=subprocess.DEVNULL)
        sizes[name] = os.path.getsize(table) / 1e6
        for workers in (1, 2):
            d = os.path.join(work, "size-%s-%d" % (name, workers))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "config.json"), "w") as f:
                json.dump({"watch_dir": tables, "output_dir": os.path.join(work, "size-out-" + name),
                           "interval": 3600, "overwrite": True, "workers": workers}, f)
            dirs[name, workers] = d
    print()
    print("table size: %.0f MB against %.0f MB (ms per MB from the settings line to OK, "
          "median of %d, runs alternating):" % (sizes["large"], sizes["small"], args.runs))
    print("| workers | small ms/MB | large ms/MB | large / small | peak memory small / large |")
    print("|---|---|---|---|---|")
    try:
        for workers in (1, 2):
            runs = [(run_service([quessel], dirs["small", workers], b"OK:"),
                     run_service([quessel], dirs["large", workers], b"OK:"))
                    for _ in range(args.runs)]
            small = statistics.median(a[2] for a, _ in runs) / sizes["small"] * 1000
            large = statistics.median(b[2] for _, b in runs) / sizes["large"] * 1000
            ratio = statistics.median((b[2] / sizes["large"]) / (a[2] / sizes["small"])
                                      for a, b in runs)
            print("| %d | %.3f | %.3f | %.2f | %.1f / %.1f MiB |"
                  % (workers, small, large, ratio, max(a[1] for a, _ in runs) / 1024,
                     max(b[1] for _, b in runs) / 1024))
            target("large table per MB / small, %d worker%s" % (workers, "s" * (workers > 1)),
                   ratio, 1.1)
    finally:
        for name in ("small", "large"):
            shutil.rmtree(os.path.join(work, "size-" + name), ignore_errors=True)
            shutil.rmtree(os.path.join(work, "size-out-" + name), ignore_errors=True)


def idle_tree(args, gen, quessel, work):
    """The tree of the idle figures, every table converted once; returns
    it and its output directory."""
    tree = os.path.join(work, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    subprocess.check_call([gen, "tree", tree, "--tables", str(args.idle_tables),
                           "--dirs", str(args.idle_dirs), "--records", "3"])
    # A broken table last in walk order marks the end of each cycle.
    with open(os.path.join(tree, "zzz.dbf"), "wb"):
        pass
    idle = os.path.join(work, "idle")
    out = os.path.join(work, "idle-out")
    os.makedirs(idle, exist_ok=True)
    with open(os.path.join(idle, "config.json"), "w") as f:
        json.dump({"watch_dir": tree, "output_dir": out, "interval": 3600}, f)
    run_service([quessel], idle, b"ERROR:")  # converts everything once
    return tree, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle-tables", type=int, default=10_000)
    parser.add_argument("--idle-dirs", type=int, default=100)
    parser.add_argument("--first-tables", type=int, default=2_000,
                        help="tables of the first-cycle figure (0: leave it out)")
    parser.add_argument("--first-records", type=int, default=1_000)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--work", default=None, help="scratch directory")
    parser.add_argument("--only-quessel", action="store_true",
                        help="time quessel and the copies only (for quick profiling rounds)")
    parser.add_argument("--wine-exe",
                        default=os.path.join(ROOT, "build", "bench-windows", "quessel.exe"))
    parser.add_argument("--wine-prefix", default=os.path.join(ROOT, "build", "wineprefix"))
    parser.add_argument("--no-wine", action="store_true", help="skip quessel.exe under Wine")
    parser.add_argument("--formats", action="store_true",
                        help="also the memo, code page and corrupt memo figures")
    parser.add_argument("--formats-only", action="store_true",
                        help="only the memo, code page and corrupt memo figures")
    parser.add_argument("--changes", action="store_true",
                        help="also the change files' figures")
    parser.add_argument("--changes-only", action="store_true",
                        help="only the change files' figures")
    parser.add_argument("--no-text-keys", action="store_true",
                        help="leave out quessel with memo, utf-8 and bom against pgdbf -s")
    parser.add_argument("--no-workers", action="store_true",
                        help='leave out the one table with "workers": 2 against 1')
    parser.add_argument("--no-csv-keys", action="store_true",
                        help="leave out quessel with delimiter ; and decimal ,")
    parser.add_argument("--no-service", action="store_true",
                        help="leave out the running service's figures on the idle tree")
    parser.add_argument("--service-only", action="store_true",
                        help="only the running service's figures on the idle tree "
                             "(and with --large-records the large table)")
    parser.add_argument("--large-records", type=int, default=0,
                        help="also a table of this many records (18,000,000: 2.5 GB; it "
                             "and its CSV need about 4 GB of disk) against the table of "
                             "--records, time per MB with one and two workers")
    parser.add_argument("--quiet-seconds", type=int, default=60,
                        help="the quiet time whose CPU is compared with watch events")
    args = parser.parse_args()

    quessel = os.path.join(args.build, "quessel")
    gen = os.path.join(args.build, "tools", "quessel-gen")
    work = args.work or tempfile.mkdtemp(prefix="quessel-bench-")
    os.makedirs(work, exist_ok=True)
    if args.changes_only:
        print("machine: %s" % machine())
        changes_figures(gen, quessel, work, args.runs, args.records)
        print_targets()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
        return
    if args.formats_only:
        print("machine: %s" % machine())
        format_figures(quessel, work, args.runs)
        print_targets()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
        return
    if args.service_only:
        print("machine: %s" % machine())
        wine = None
        if not args.no_wine and shutil.which("wine") and os.path.exists(args.wine_exe):
            wine = Wine(args.wine_exe, args.wine_prefix)
        if args.idle_tables > 0:
            tree, out = idle_tree(args, gen, quessel, work)
            bench_service.figures(target, quessel, gen, work, tree, out, args.runs, wine,
                                  args.quiet_seconds)
        if args.large_records > 0:
            large_table(args, gen, quessel, work)
        print_targets()
        if wine:
            wine.close()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
        return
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
        return run_service([quessel], svc, b"OK:")[:2]

    out_csv = os.path.join(work, "out", "big.csv")
    durable = ("cp '{0}' '{1}/.durable.tmp' && sync '{1}/.durable.tmp' && "
               "mv -f '{1}/.durable.tmp' '{1}/durable.csv'").format(
                   out_csv, os.path.join(work, "out"))

    py_dbfread = ("import csv,sys,dbfread\n"
                  "t=dbfread.DBF(sys.argv[1],encoding='latin-1',char_decode_errors='replace')\n"
                  "w=csv.writer(open(sys.argv[2],'w',newline=''))\n"
                  "w.writerow(t.field_names)\n"
                  "[w.writerow(list(r.values())) for r in t]\n")
    peers = [
        ("quessel", quessel_run),
        ("durable copy of the CSV (floor)", lambda: run(durable, shell=True)),
        ("cat of the table", lambda: run("cat '%s' > '%s/copy'" % (table, work), shell=True)),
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
        peers = peers[:3]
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
    if not args.no_csv_keys:
        # Runs of the two alternate, so that both see the same load.
        name, keys_run = csv_key_peer(quessel, tables, work)
        keys_run()
        pairs = [(quessel_run(), keys_run()) for _ in range(args.runs)]
        default = statistics.median(p[0][0] for p in pairs)
        keys = statistics.median(p[1][0] for p in pairs)
        print()
        print("| CSV format | wall (median of %d, runs alternating) | peak memory |" % args.runs)
        print("|---|---|---|")
        print("| quessel, default | %.3f s | %.1f MiB |"
              % (default, max(p[0][1] for p in pairs) / 1024))
        print("| %s | %.3f s | %.1f MiB |"
              % (name, keys, max(p[1][1] for p in pairs) / 1024))
        target("quessel with delimiter ; and decimal , / default", keys / default, 1.1)
    for name, limit in (("durable copy of the CSV (floor)", 1.5), ("pgdbf", 0.35)):
        if name in results:
            target("quessel / %s" % name, q_wall / results[name][0], limit)
    if not args.no_workers:
        workers_figures(args, tables, work, quessel, quessel_run, durable)

    wine = None
    if not args.no_wine:
        if shutil.which("wine") is None or not os.path.exists(args.wine_exe):
            print("skipping quessel.exe under Wine: no wine or no %s" % args.wine_exe)
        else:
            wine = Wine(args.wine_exe, args.wine_prefix)
    if wine:
        try:
            native_run = lambda: run_service([quessel], svc, b"OK:")
            wine_run = lambda: wine.run(svc, b"OK:")
            wine_run()
            n = median_of(args.runs, native_run)
            w = median_of(args.runs, wine_run)
            print()
            print("| build | start to OK (median of %d) | settings line to OK | ratio to native |"
                  % args.runs)
            print("|---|---|---|---|")
            print("| quessel (native) | %.3f s | %.3f s | 1.00 |" % (n[0], n[2]))
            print("| quessel.exe under Wine | %.3f s | %.3f s | %.2f |" % (w[0], w[2], w[2] / n[2]))
        except RuntimeError as e:
            print("skipping quessel.exe under Wine: %s" % e)

    if args.idle_tables > 0:
        tree, _ = idle_tree(args, gen, quessel, work)
        idle = os.path.join(work, "idle")
        q = median_of(args.runs, lambda: run_service([quessel], idle, b"ERROR:"))
        # The same tree with changed tables followed: one more status query
        # per table. The first run gives every CSV its table's time.
        changed = os.path.join(work, "idle-changed")
        os.makedirs(changed, exist_ok=True)
        with open(os.path.join(changed, "config.json"), "w") as f:
            json.dump({"watch_dir": tree, "output_dir": os.path.join(work, "idle-out"),
                       "interval": 3600, "update": "changed"}, f)
        run_service([quessel], changed, b"ERROR:")
        c = median_of(args.runs, lambda: run_service([quessel], changed, b"ERROR:"))
        f = median_of(args.runs, lambda: run(["find", tree, "-name", "*.dbf"]))
        print()
        print("idle cycle over %d tables in %d directories:" % (args.idle_tables, args.idle_dirs))
        print("| what | wall (median of %d) | peak memory |" % args.runs)
        print("|---|---|---|")
        print("| quessel idle cycle (process start to end of walk) | %.3f s | %.1f MiB |" % (q[0], q[1] / 1024))
        print("| quessel idle cycle, \"update\": \"changed\" | %.3f s | %.1f MiB |" % (c[0], c[1] / 1024))
        print("| find DIR -name '*.dbf' | %.3f s | %.1f MiB |" % (f[0], f[1] / 1024))
        print("| ratio (default / changed to find) | %.2f / %.2f | |" % (q[0] / f[0], c[0] / f[0]))
        # The cycle itself runs from the settings line to the end of the
        # walk; the process start, the start's own clean-up and the pipe
        # to this script come before it.
        print("| quessel idle cycle, settings line to end of walk | %.3f s | |" % q[2])
        target("idle cycle / find, from the process start", q[0] / f[0], 1.5)
        target("idle cycle / find, the cycle itself", q[2] / f[0], 1.5)
        if wine:
            try:
                wine.run(idle, b"ERROR:")
                w = median_of(args.runs, lambda: wine.run(idle, b"ERROR:"))
                print("| quessel.exe under Wine, settings line to end of walk | %.3f s "
                      "(native %.3f s, ratio %.2f) | |" % (w[2], q[2], w[2] / q[2]))
            except RuntimeError as e:
                print("skipping quessel.exe under Wine: %s" % e)
        if not args.no_service:
            bench_service.figures(target, quessel, gen, work, tree,
                                  os.path.join(work, "idle-out"), args.runs, wine,
                                  args.quiet_seconds)
    if args.large_records > 0:
        large_table(args, gen, quessel, work)
    if args.first_tables > 0:
        first_cycle(args, gen, quessel, work)
    if args.formats:
        format_figures(quessel, work, args.runs)
    if args.changes:
        changes_figures(gen, quessel, work, args.runs, args.records)
    print_targets()
    if wine:
        wine.close()
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
