#!/usr/bin/env python3
"""End-to-end tests of the service: each test runs the real binary in a
temporary working directory, natively or as quessel.exe under Wine, reads its
standard output line by line, compares the whole output and the CSV bytes,
and stops the process itself, since the service never ends on its own."""

import argparse
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = None
WINE = False
# hold_file.exe of the Windows build: a reader that holds a file.
HOLDER = None
# The settings memory of every run lies here rather than in the account's
# own state folder (natively; Wine keeps it in the test prefix).
STATE_HOME = tempfile.mkdtemp(prefix="quessel-e2e-state-")
# Generous: the first Wine start in a new prefix takes several seconds.
DEADLINE = 90.0


def sep():
    return "\\" if WINE else "/"


def native(path):
    """A path written with '/' in the separators the service prints."""
    return path.replace("/", sep())


def make_dbf(fields, records, records_in_header=None, version=0x03):
    """A dBase III table. fields: (name, type, length); records: (deleted,
    [values]) with values as bytes padded by the builder."""
    header_size = 32 + 32 * len(fields) + 1
    record_size = 1 + sum(f[2] for f in fields)
    count = len(records) if records_in_header is None else records_in_header
    out = bytearray(struct.pack("<BBBBIHH20x", version, 124, 1, 15, count,
                                header_size, record_size))
    for name, ftype, length in fields:
        out += struct.pack("<11sc4xBB14x", name.encode(), ftype.encode(), length, 0)
    out += b"\r"
    for deleted, values in records:
        out += b"*" if deleted else b" "
        for (name, ftype, length), value in zip(fields, values):
            out += value[:length].ljust(length, b" ")
    out += b"\x1a"
    return bytes(out)


SAMPLE_FIELDS = [("NAME", "C", 12), ("BORN", "D", 8), ("OK", "L", 1)]
SAMPLE_RECORDS = [
    (False, [b"Ann, Lee", b"19800131", b"T"]),
    (True, [b"gone", b"19990101", b"F"]),
    (False, [b'  say "hi"', b"", b"n"]),
]
SAMPLE_CSV = (b'NAME,BORN,OK\n'
              b'"Ann, Lee",1980-01-31,true\n'
              b'"say ""hi""",,false\n')

BANNER = [
    "================================",
    "quessel",
    "DBF -> CSV Automation Tool",
    "================================",
    "",
]


def settings(watch=".", output="./output", interval=1):
    return ["Watch: " + watch, "Output: " + output,
            "Interval: %d seconds" % interval, ""]


class Service:
    """The service running as a child process in `cwd`."""

    def __init__(self, cwd, args=(), unset=()):
        self.command = (["wine", BINARY] if WINE else [BINARY]) + list(args)
        self.cwd = cwd
        self.env = dict(os.environ)
        self.env["WINEDEBUG"] = "-all"
        self.env["XDG_STATE_HOME"] = STATE_HOME
        for name in unset:
            self.env.pop(name, None)
        # Wine now and then ends a program before the program itself has
        # run, with status 1 and nothing on its output; the service prints
        # its banner before it does anything, so such a start is made again
        # once.
        self.restarts = 1 if WINE else 0
        self.data = b""
        self.launch()

    def launch(self):
        self.proc = subprocess.Popen(self.command, cwd=self.cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.env,
                                     start_new_session=True)

    def lines(self):
        return self.data.decode("utf-8", "replace").split("\n")[:-1]

    def wait_for(self, predicate, what):
        """Reads output until predicate(lines) holds; fails at the deadline
        or when the process ends first."""
        end = time.monotonic() + DEADLINE
        while not predicate(self.lines()):
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %s; output so far:\n%s"
                                     % (what, self.data.decode("utf-8", "replace")))
            ready, _, _ = select.select([self.proc.stdout], [], [], min(left, 1.0))
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    status = self.proc.wait()
                    errors = self.proc.stderr.read().decode("utf-8", "replace")
                    if not self.data and status == 1 and self.restarts > 0:
                        self.restarts -= 1
                        self.proc.stdout.close()
                        self.proc.stderr.close()
                        self.launch()
                        continue
                    raise AssertionError("service ended (status %s) before %s; output:\n%s"
                                         "\nstandard error:\n%s"
                                         % (status, what, self.data.decode(), errors))
                self.data += chunk
        return self.lines()

    def wait_count(self, line, count):
        return self.wait_for(lambda ls: ls.count(line) >= count,
                             "%d x %r" % (count, line))

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()

    def interrupt(self, signum=signal.SIGINT):
        """Ctrl-C: SIGINT to the process (Wine passes it on to the
        program as the console's Ctrl-C event), or another signal."""
        os.kill(self.proc.pid, signum)

    def finish(self):
        """Waits for a process that ends by itself; returns status, stdout
        and stderr."""
        while True:
            try:
                out, err = self.proc.communicate(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.stop()
                raise
            if self.data or out or self.proc.returncode != 1 or self.restarts == 0:
                return self.proc.returncode, self.data + out, err
            self.restarts -= 1
            self.launch()


class E2EBase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quessel-e2e-")
        self.services = []

    def tearDown(self):
        for s in self.services:
            s.stop()
        outcome = getattr(self, "_outcome", None)
        failed = outcome is not None and not outcome.success
        if failed:
            print("Test data has been left in " + self.dir, file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.dir, rel)

    def write(self, rel, data):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)

    def read(self, rel):
        with open(self.path(rel), "rb") as f:
            return f.read()

    def config(self, **members):
        members.setdefault("interval", 1)
        self.write("config.json", json.dumps(members).encode())

    def start(self, *args, unset=()):
        s = Service(self.dir, args, unset)
        self.services.append(s)
        return s

    def assertOnlyCSVs(self, rel_dir, names):
        self.assertEqual(sorted(names), sorted(os.listdir(self.path(rel_dir))))



class ServiceTest(E2EBase):
    # -- the cycle ---------------------------------------------------------

    def test_two_cycles_convert_good_table_once_and_retry_broken_one(self):
        self.config()
        self.write("a.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
        self.write("sub/b.dbf", make_dbf(SAMPLE_FIELDS, [])[:20])
        s = self.start()
        error = "ERROR: invalid DBF header: unexpected EOF"
        lines = s.wait_count(error, 2)
        cycle = ["Convert: " + native("sub/b.dbf"), error]
        self.assertEqual(BANNER + settings() + [
            "Convert: a.dbf",
            "Records: 2, skipped: 1",
            "OK: " + native("output/a.csv"),
            "",
        ] + cycle + cycle, lines[:len(BANNER) + 4 + 6 + 2])
        self.assertEqual(SAMPLE_CSV, self.read("output/a.csv"))
        # The failed table leaves neither a CSV nor a temporary file.
        self.assertOnlyCSVs("output", ["a.csv"])

    def test_existing_csv_file_skips_table_and_a_directory_fails_it(self):
        self.config()
        self.write("a.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
        self.write("c.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
        self.write("z.dbf", b"")  # fails every cycle: marks the cycles
        self.write("output/a.csv", b"old")
        os.makedirs(self.path("output/c.csv"))
        s = self.start()
        error = "ERROR: invalid DBF header: EOF"
        lines = s.wait_count(error, 2)[len(BANNER) + 4:]
        # A folder under the CSV's name is no CSV: c fails in every cycle.
        folder = "ERROR: open " + native("output/c.csv") + ": "
        for cycle in (lines[0:4], lines[4:8]):
            self.assertEqual(["Convert: c.dbf", "Convert: z.dbf", error],
                             [cycle[0], cycle[2], cycle[3]])
            self.assertTrue(cycle[1].startswith(folder), cycle[1])
        self.assertEqual(b"old", self.read("output/a.csv"))
        self.assertOnlyCSVs("output", ["a.csv", "c.csv"])

    def test_overwrite_converts_every_cycle(self):
        self.config(overwrite=True)
        self.write("a.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
        self.write("output/a.csv", b"stale content that is longer than the new one" * 10)
        s = self.start()
        ok = "OK: " + native("output/a.csv")
        cycle = ["Convert: a.dbf", "Records: 2, skipped: 1", ok, ""]
        want = BANNER + settings() + cycle + cycle
        lines = s.wait_for(lambda ls: len(ls) >= len(want), "two cycles")
        self.assertEqual(want, lines[:len(want)])
        self.assertEqual(SAMPLE_CSV, self.read("output/a.csv"))

    def test_csv_or_output_directory_removed_while_running_is_written_again(self):
        removals = {
            "csv": lambda: os.remove(self.path("output/a.csv")),
            "output directory": lambda: shutil.rmtree(self.path("output")),
        }
        for what, remove in removals.items():
            with self.subTest(removed=what):
                self.tearDown()
                self.setUp()
                self.config()
                self.write("a.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
                s = self.start()
                ok = "OK: " + native("output/a.csv")
                s.wait_count(ok, 1)
                remove()
                lines = s.wait_count(ok, 2)
                cycle = ["Convert: a.dbf", "Records: 2, skipped: 1", ok, ""]
                start = len(BANNER) + 4
                self.assertEqual(cycle + cycle[:3], lines[start:start + 7])
                self.assertEqual(SAMPLE_CSV, self.read("output/a.csv"))

    def test_tables_of_the_same_name(self):
        for overwrite, expected_converts in ((False, 1), (True, 2)):
            with self.subTest(overwrite=overwrite):
                self.tearDown()
                self.setUp()
                self.config(overwrite=overwrite, watch_dir="in")
                self.write("in/x/T.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS[:1]))
                self.write("in/y/T.DBF", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
                self.write("in/z.dbf", b"")  # marks the cycles
                s = self.start()
                lines = s.wait_count("ERROR: invalid DBF header: EOF", 2)
                first_cycle = lines[len(BANNER) + 4:lines.index("ERROR: invalid DBF header: EOF") + 1]
                converts = [l for l in first_cycle if l.startswith("Convert: ")]
                expected = ["Convert: " + native("in/x/T.dbf")]
                if overwrite:
                    expected.append("Convert: " + native("in/y/T.DBF"))
                expected.append("Convert: " + native("in/z.dbf"))
                self.assertEqual(expected, converts)
                # With overwriting the last of them in walk order wins.
                self.assertEqual(SAMPLE_CSV if overwrite else
                                 b'NAME,BORN,OK\n"Ann, Lee",1980-01-31,true\n',
                                 self.read("output/T.csv"))

    def test_workers_print_what_one_prints(self):
        """Four conversions in flight give the console the bytes of one at a
        time, and the same CSV files."""
        big = [(False, [b"Row %d" % i, b"20240115", b"T"]) for i in range(20000)]
        outputs = {}
        for workers in (1, 4):
            with self.subTest(workers=workers):
                self.tearDown()
                self.setUp()
                self.config(watch_dir="in", workers=workers)
                self.write("in/a/big.dbf", make_dbf(SAMPLE_FIELDS, big))
                for i in range(6):
                    self.write("in/c%d.dbf" % i, make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
                self.write("in/sub/broken.dbf", b"")
                s = self.start()
                error = "ERROR: invalid DBF header: EOF"
                lines = s.wait_count(error, 2)
                self.assertEqual(
                    settings("in")[:3] + (["Workers: 4"] if workers > 1 else []) + [""],
                    lines[len(BANNER):len(BANNER) + (5 if workers > 1 else 4)])
                start = lines.index("Convert: " + native("in/a/big.dbf"))
                cycle = lines[start:lines.index(error) + 1]
                files = {name: self.read("output/" + name)
                         for name in sorted(os.listdir(self.path("output")))}
                outputs[workers] = (cycle, files)
        self.assertEqual(outputs[1], outputs[4])
        self.assertEqual(7, len(outputs[4][1]))

    # -- publishing beside other writers and entries ---------------------------

    def test_two_services_on_one_output_directory_never_mix(self):
        # Each conversion takes a while, so the two overlap; every read of
        # the CSV finds one whole conversion, and temporary files of the
        # killed services go at the next start.
        fields = [("TEXT", "C", 200)]
        records = [(False, [b"record %06d " % i + b"x" * 150]) for i in range(20000)]
        expected = b"TEXT\n" + b"".join(v[0] + b"\n" for _, v in records)
        self.config(overwrite=True)
        self.write("a.dbf", make_dbf(fields, records))
        ok = "OK: " + native("output/a.csv")
        first = self.start()
        first.wait_count(ok, 1)
        second = self.start()
        reads = 0
        while second.lines().count(ok) < 3 or first.lines().count(ok) < 4:
            # The new CSV replaces the old one in one step, so there is
            # never a moment without one, on either system.
            self.assertEqual(expected, self.read("output/a.csv"))
            reads += 1
            streams = {s.proc.stdout: s for s in (first, second)}
            ready, _, _ = select.select(list(streams), [], [], 0.05)
            for stream in ready:
                chunk = os.read(stream.fileno(), 65536)
                self.assertTrue(chunk, "a service ended")
                streams[stream].data += chunk
        self.assertGreater(reads, 0)
        for s in (first, second):
            self.assertEqual([], [l for l in s.lines() if l.startswith("ERROR")])
            s.stop()
        self.assertEqual(expected, self.read("output/a.csv"))
        third = self.start()
        third.wait_count(ok, 1)
        third.stop()
        self.assertOnlyCSVs("output", ["a.csv"])
        self.assertEqual(expected, self.read("output/a.csv"))

    def test_fifo_table_fails_without_blocking(self):
        if WINE:
            self.skipTest("Windows has no FIFOs in directories")
        self.config()
        os.mkfifo(self.path("f.dbf"))
        self.write("z.dbf", b"")  # marks the cycles
        s = self.start()
        error = "ERROR: invalid DBF header: EOF"
        lines = s.wait_count(error, 2)
        cycle = ["Convert: f.dbf", "ERROR: open f.dbf: not a regular file",
                 "Convert: z.dbf", error]
        self.assertEqual(BANNER + settings() + cycle + cycle,
                         lines[:len(BANNER) + 4 + 8])

    def test_update_changed_follows_the_table(self):
        self.config(update="changed")
        self.write("a.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS[:1]))
        s = self.start()
        ok = "OK: " + native("output/a.csv")
        s.wait_count(ok, 1)
        table = self.path("a.dbf")
        # Windows keeps times in steps of 100 ns.
        step = 100 if WINE else 1
        self.assertEqual(os.stat(table).st_mtime_ns // step * step,
                         os.stat(self.path("output/a.csv")).st_mtime_ns)
        self.write("a.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
        later = os.stat(table).st_mtime_ns + 10 * 10**9
        os.utime(table, ns=(later, later))
        lines = s.wait_count(ok, 2)
        cycle = ["Convert: a.dbf", "Records: 2, skipped: 1", ok, ""]
        # Up to the second OK line; the empty line after it may not be read
        # yet.
        self.assertEqual(BANNER + settings()[:3] + ["Update: changed", ""] +
                         [cycle[0], "Records: 1, skipped: 0", ok, ""] + cycle[:3],
                         lines[:len(BANNER) + 5 + 7])
        self.assertEqual(SAMPLE_CSV, self.read("output/a.csv"))
    def test_watch_events_convert_a_saved_table_long_before_the_interval(self):
        self.config(update="changed", watch_events=True, interval=60)
        self.write("a.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS[:1]))
        self.write("sub/b.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS[:1]))
        s = self.start()
        ok = "OK: " + native("output/b.csv")
        lines = s.wait_count(ok, 1)
        self.assertEqual(BANNER + settings(interval=60)[:3] +
                         ["Update: changed", "Watch events: on", ""],
                         lines[:len(BANNER) + 6])
        s.wait_for(lambda ls: len(ls) > ls.index(ok) + 1, "the empty line")
        # A save in a folder below the watch directory; the service's own
        # CSVs, in the output directory inside it, start no cycle.
        saved = time.monotonic()
        self.write("sub/b.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
        s.wait_count(ok, 2)
        took = time.monotonic() - saved
        self.assertLess(took, 5.0)
        self.assertEqual(SAMPLE_CSV, self.read("output/b.csv"))
        s.wait_for(lambda ls: ls[-1] == "", "the empty line")
        # Other files end no sleep.
        self.write("sub/notes.txt", b"x")
        time.sleep(1.5)
        self.assertEqual(2, s.lines().count(ok))
        self.assertEqual(3, len([l for l in s.lines() if l.startswith("Convert:")]))
        # A stop still ends the sleep at once.
        start = time.monotonic()
        s.interrupt()
        status, _, _ = s.finish()
        self.assertEqual(0, status)
        self.assertLess(time.monotonic() - start, 1.0 if not WINE else 3.0)

    def test_watch_directory_that_cannot_be_reached_is_reported_each_cycle(self):
        self.config(watch_dir="in")
        s = self.start()
        error = re.compile(r"^ERROR: watch directory: lstat in: \S.*$")
        lines = s.wait_for(lambda ls: sum(1 for l in ls if error.match(l)) >= 2,
                           "two cycles without the watch directory")
        start = len(BANNER) + 4
        self.assertEqual(BANNER + settings(watch="in"), lines[:start])
        self.assertRegex(lines[start], error)
        self.assertEqual(lines[start], lines[start + 1])
        # Once it exists it is walked as usual.
        self.write("in/a.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
        ok = "OK: " + native("output/a.csv")
        lines = s.wait_count(ok, 1)
        end = lines.index(ok)
        self.assertEqual(["Convert: " + native("in/a.dbf"), "Records: 2, skipped: 1"],
                         lines[end - 2:end])
        self.assertTrue(all(error.match(l) for l in lines[start:end - 2]))
        self.assertEqual(SAMPLE_CSV, self.read("output/a.csv"))

    def test_watch_directory_naming_a_link_is_reported_each_cycle(self):
        if WINE:
            self.skipTest("Wine cannot make a junction")
        self.write("data/a.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
        os.symlink(self.path("data"), self.path("in"))
        self.config(watch_dir="in")
        s = self.start()
        error = ("ERROR: watch directory: in: is a link; end it with a "
                 "separator to walk its target")
        lines = s.wait_count(error, 2)
        start = len(BANNER) + 4
        self.assertEqual([error, error], lines[start:start + 2])
        self.assertFalse(os.path.exists(self.path("output/a.csv")))
        s.stop()
        # With the separator the target is walked.
        self.config(watch_dir="in/")
        s = self.start()
        s.wait_count("OK: " + native("output/a.csv"), 1)
        self.assertEqual(SAMPLE_CSV, self.read("output/a.csv"))

    def test_names_ending_in_a_dot_or_a_blank_are_their_own(self):
        # Shares served from other systems make such names; Win32 path
        # rules would read "data." as "data" and "out " as "out".
        self.config(watch_dir="in", output_dir="out ")
        tables = {"data": b"plain", "data ": b"blank", "data.": b"dot"}
        for folder, name in tables.items():
            record = [(False, [name, b"20000101", b"T"])]
            self.write("in/%s/%s.dbf" % (folder, name.decode()),
                       make_dbf(SAMPLE_FIELDS, record))
        s = self.start()
        want = BANNER + settings(watch="in", output="out ")
        for folder, name in sorted(tables.items()):
            want += ["Convert: " + native("in/%s/%s.dbf" % (folder, name.decode())),
                     "Records: 1, skipped: 0",
                     "OK: " + native("out /%s.csv" % name.decode()), ""]
        lines = s.wait_for(lambda ls: len(ls) >= len(want), "the first cycle")
        self.assertEqual(want, lines[:len(want)])
        self.assertFalse(os.path.exists(self.path("out")))
        for name in tables.values():
            self.assertEqual(b"NAME,BORN,OK\n" + name + b",2000-01-01,true\n",
                             self.read("out /%s.csv" % name.decode()))

    # -- memo text and UTF-8 -------------------------------------------------

    def test_memo_text_and_utf8_with_byte_order_mark(self):
        self.config(memo=True, encoding="UTF-8", bom=True)
        # A DOS-era table in code page 866 (language driver 0x26) with its
        # memos in a dBase III .DBT of 512-byte blocks.
        memo = bytearray(512)
        memo += "  Касса, приход ".encode("cp866") + b"\x1a\x1a"
        memo += bytes(1024 - len(memo))
        table = bytearray(make_dbf([("ИМЯ", "C", 10), ("NOTE", "M", 10)], [
            (False, ["Приход".encode("cp866"), b"         1"]),
            (False, [b"x", b""]),
        ], version=0x83))
        table[29] = 0x26
        # The field name in 866, not in the script's UTF-8.
        table[32:43] = "ИМЯ".encode("cp866").ljust(11, b"\0")
        self.write("KASSA.DBF", bytes(table))
        self.write("KASSA.DBT", bytes(memo))
        self.write("NOMEMO.DBF", bytes(table))
        s = self.start()
        error = "ERROR: memo %s: file not found" % "NOMEMO.DBT"
        lines = s.wait_count(error, 1)
        self.assertEqual(BANNER + settings()[:3] + [
            "Memo: on", "Encoding: utf-8", "BOM: on", "",
            "Convert: KASSA.DBF",
            "Records: 2, skipped: 0",
            "OK: " + native("output/KASSA.csv"),
            "",
            "Convert: NOMEMO.DBF",
            error,
        ], lines[:len(BANNER) + 3 + 4 + 6])
        self.assertEqual("\ufeffИМЯ,NOTE\nПриход,\"Касса, приход\"\nx,\n".encode(),
                         self.read("output/KASSA.csv"))
        self.assertOnlyCSVs("output", ["KASSA.csv"])

    # -- CSV for Excel -------------------------------------------------------

    def test_semicolon_decimal_comma_and_crlf(self):
        self.config(delimiter=";", DECIMAL=",", line_ending="CRLF")
        self.write("PRICES.DBF", make_dbf(
            [("NAME", "C", 12), ("PRICE", "N", 10), ("CODE", "C", 6)],
            [(False, [b"Ann; Lee", b"    -12.50", b"12.50"]),
             (False, [b"Bob, Sr", b"**********", b"1.2.3"])]))
        s = self.start()
        want = BANNER + settings()[:3] + [
            "Delimiter: ;", "Decimal: ,", "Line ending: crlf", "",
            "Convert: PRICES.DBF",
            "Records: 2, skipped: 0",
            "OK: " + native("output/PRICES.csv"),
            "",
        ]
        lines = s.wait_for(lambda ls: len(ls) >= len(want), "the first cycle")
        self.assertEqual(want, lines[:len(want)])
        self.assertEqual(b'NAME;PRICE;CODE\r\n"Ann; Lee";-12,50;12.50\r\n'
                         b'Bob, Sr;**********;1.2.3\r\n',
                         self.read("output/PRICES.csv"))

    def test_deleted_flag_trim_right_and_fields_left_out(self):
        self.config(deleted="flag", trim="right", omit_fields=["born", "X*"])
        self.write("a.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
        self.write("b.dbf", make_dbf([("XA", "C", 2)], [(False, [b"1"])]))
        s = self.start()
        want = BANNER + settings()[:3] + [
            "Deleted: flag", "Trim: right", "Omit: born", "Omit: X*", "",
            "Convert: a.dbf",
            "Records: 3, skipped: 0",
            "OK: " + native("output/a.csv"),
            "",
            "Convert: b.dbf",
            "ERROR: omit_fields leaves no field of this table",
            "Convert: b.dbf",
        ]
        lines = s.wait_for(lambda ls: len(ls) >= len(want), "two cycles")
        self.assertEqual(want, lines[:len(want)])
        self.assertEqual(b'NAME,OK,_deleted\n'
                         b'"Ann, Lee",true,false\n'
                         b'gone,false,true\n'
                         b'"  say ""hi""",false,false\n',
                         self.read("output/a.csv"))
        self.assertOnlyCSVs("output", ["a.csv"])

    def test_empty_omit_fields_pattern_aborts(self):
        self.config(omit_fields=["NAME", ""])
        self.check_abort('panic: invalid omit_fields pattern ""')

    def test_decimal_comma_with_comma_delimiter_aborts(self):
        self.config(decimal=",")
        self.check_abort('panic: decimal "," needs a delimiter other than ","')

    # -- start-up failures ---------------------------------------------------

    def check_abort(self, first_line):
        s = self.start()
        status, out, err = s.finish()
        self.assertEqual(2, status)
        self.assertEqual(b"", out)
        err_lines = err.decode("utf-8", "replace").split("\n")
        # Wine may add its own lines on standard error; ours come first.
        if isinstance(first_line, re.Pattern):
            self.assertRegex(err_lines[0], first_line)
        else:
            self.assertEqual(first_line, err_lines[0])
        self.assertEqual("", err_lines[1])
        self.assertTrue(len(err_lines) > 2 and err_lines[2] != "", "a trace follows")

    def test_missing_config_aborts(self):
        self.check_abort(re.compile(r"^panic: open config\.json: \S.*$"))

    def test_broken_config_aborts(self):
        self.write("config.json", b'{"interval": 5,}')
        self.check_abort("panic: invalid character '}' looking for beginning of object key string")

    def test_unknown_update_value_aborts(self):
        self.config(update="always")
        self.check_abort('panic: invalid update "always": want "missing" or "changed"')

    def test_fifo_config_aborts_without_blocking(self):
        if WINE:
            self.skipTest("Windows has no FIFOs in directories")
        os.mkfifo(self.path("config.json"))
        self.check_abort("panic: open config.json: not a regular file")

    def test_output_directory_failure_ends_with_status_1(self):
        self.config()
        self.write("output", b"a plain file")
        s = self.start()
        status, out, err = s.finish()
        self.assertEqual(1, status)
        self.assertRegex(out.decode(),
                         r"\AERROR: create output directory: mkdir \./output: \S[^\n]*\n\Z")

    def test_nested_output_directory_is_created_before_banner(self):
        self.config(output_dir="out/deep", watch_dir="missing")
        s = self.start()
        lines = s.wait_for(lambda ls: len(ls) >= len(BANNER) + 4, "settings")
        self.assertEqual(BANNER + settings(watch="missing", output="out/deep"),
                         lines[:len(BANNER) + 4])
        self.assertTrue(os.path.isdir(self.path("out/deep")))


STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$")


class ArgumentsTest(E2EBase):
    def run_args(self, *args):
        s = self.start(*args)
        return s.finish()

    def test_version_help_and_unknown_arguments(self):
        status, out, err = self.run_args("--version")
        self.assertEqual(0, status)
        self.assertRegex(out.decode(), r"\Aquessel \d+\.\d+\.\d+\n\Z")
        status, out, err = self.run_args("--help")
        self.assertEqual(0, status)
        self.assertTrue(out.startswith(b"usage: quessel [--dir DIR] [--once]\n"), out)
        self.assertEqual(WINE, b"service install" in out)
        status, out, err = self.run_args("--verbose")
        self.assertEqual(2, status)
        self.assertEqual(b"", out)
        self.assertTrue(err.startswith(b"quessel: unknown argument: --verbose\n"
                                       b"usage: quessel [--dir DIR] [--once]\n"), err)

    def test_windows_executable_carries_its_version(self):
        if not WINE:
            self.skipTest("only the Windows executable has a version resource")
        status, out, err = self.run_args("--version")
        version = out.decode().split()[1]
        with open(BINARY, "rb") as f:
            data = f.read()

        def value(key):
            # A String of the resource: its key, padding, then the value,
            # all UTF-16LE and NUL-terminated.
            start = data.find(key.encode("utf-16-le") + b"\0\0")
            self.assertGreaterEqual(start, 0, key)
            start += len(key) * 2 + 2
            while data[start:start + 2] == b"\0\0":
                start += 2
            end = start
            while data[end:end + 2] != b"\0\0":
                end += 2
            return data[start:end].decode("utf-16-le")

        self.assertEqual("quessel", value("ProductName"))
        self.assertEqual(version, value("ProductVersion"))
        self.assertEqual(version, value("FileVersion"))
        self.assertEqual("quessel DBF to CSV service", value("FileDescription"))

    def test_dir_works_in_that_directory(self):
        self.write("site/config.json", json.dumps({"interval": 1}).encode())
        self.write("site/a.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
        s = self.start("--dir", "site")
        ok = "OK: " + native("output/a.csv")
        lines = s.wait_count(ok, 1)
        self.assertEqual(BANNER + settings() + ["Convert: a.dbf", "Records: 2, skipped: 1", ok],
                         lines[:len(BANNER) + 4 + 3])
        self.assertEqual(SAMPLE_CSV, self.read("site/output/a.csv"))
        self.assertFalse(os.path.exists(self.path("output")))

    def test_missing_dir_ends_with_status_1(self):
        status, out, err = self.run_args("--dir", "nowhere")
        self.assertEqual(1, status)
        self.assertRegex(out.decode(), r"\AERROR: chdir nowhere: \S[^\n]*\n\Z")


class LogAndStopTest(E2EBase):
    def logged(self, rel="q.log"):
        lines = self.read(rel).decode().split("\n")
        self.assertEqual("", lines[-1], "the log ends in a line feed")
        out = []
        for line in lines[:-1]:
            m = STAMP.match(line)
            self.assertIsNotNone(m, line)
            out.append(m.group(1))
        return out

    def stop_and_time(self, s, signum=signal.SIGINT):
        start = time.monotonic()
        s.interrupt(signum)
        status, out, err = s.finish()
        return status, time.monotonic() - start

    def test_log_file_and_a_stop_while_sleeping(self):
        # SIGTERM is what systemd and kill send; Wine ends the program on it.
        signals = [signal.SIGINT] if WINE else [signal.SIGINT, signal.SIGTERM]
        for signum in signals:
            with self.subTest(signal=signum):
                self.tearDown()
                self.setUp()
                self.config(interval=60, log_file="q.log")
                self.write("a.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
                s = self.start()
                ok = "OK: " + native("output/a.csv")
                s.wait_count(ok, 1)
                s.wait_for(lambda ls: len(ls) > ls.index(ok) + 1, "the empty line")
                status, took = self.stop_and_time(s, signum)
                self.assertEqual(0, status)
                self.assertLess(took, 1.0 if not WINE else 3.0)
                printed = BANNER + settings(interval=60)[:3] + ["Log: q.log", "",
                           "Convert: a.dbf", "Records: 2, skipped: 1", ok, ""]
                # The console shows nothing of the stop.
                self.assertEqual(printed, s.lines())
                self.assertEqual([l for l in printed if l] + ["Stopped."], self.logged())

    def test_a_stop_during_a_conversion_leaves_the_old_csv(self):
        # The service ends with 0; a one-shot run stopped before its cycle
        # ended with 4, so a script does not take it for a success.
        for args, want in (((), 0), (("--once",), 4)):
            with self.subTest(args=args):
                self.tearDown()
                self.setUp()
                self.stop_during_a_conversion(args, want)

    def stop_during_a_conversion(self, args, want):
        # A million records: the stop lands in the middle of the table.
        fields = [("TEXT", "C", 40), ("N", "N", 10)]
        record = b" " + b"x" * 30 + b" " * 10 + b"1234567890"
        header = make_dbf(fields, [], records_in_header=1000000)[:-1]
        with open(self.path("big.dbf"), "wb") as f:
            f.write(header)
            f.write(record * 1000000)
        self.write("output/big.csv", b"old")
        self.config(interval=1, overwrite=True, log_file="q.log")
        s = self.start(*args)
        convert = "Convert: big.dbf"
        s.wait_count(convert, 1)
        # The stop goes in once the temporary file is there.
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end and not any(
                n.endswith(".tmp") for n in os.listdir(self.path("output"))):
            time.sleep(0.001)
        status, took = self.stop_and_time(s)
        self.assertEqual([], [l for l in s.lines() if l.startswith("Records:")],
                         "the conversion ended before the stop")
        self.assertEqual(want, status)
        self.assertLess(took, 1.0 if not WINE else 3.0)
        self.assertEqual(b"old", self.read("output/big.csv"))
        self.assertOnlyCSVs("output", ["big.csv"])
        self.assertEqual(convert, s.lines()[-1])
        self.assertEqual([convert, "Stopped."], self.logged()[-2:])

    def test_sighup_reloads_the_configuration_between_cycles(self):
        # A Windows console has no such signal; the service's parameter
        # change is answered by the same loop.
        if WINE:
            self.skipTest("SIGHUP reloads only on POSIX")
        self.config(interval=60, log_file="q.log")
        self.write("a.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
        s = self.start()
        first = "OK: " + native("output/a.csv")
        s.wait_count(first, 1)
        # A configuration that does not load leaves the service as it was.
        self.write("config.json", b'{"interval": }')
        s.interrupt(signal.SIGHUP)
        lines = s.wait_for(lambda ls: any(l.startswith("ERROR: reload config.json: ")
                                          for l in ls), "the reload's error")
        self.assertIsNone(s.proc.poll())
        self.assertNotIn("Reloaded:", lines)
        # A good one takes effect at once, not after the 60 seconds: a new
        # output directory and delimiter, every CSV converted once.
        self.config(interval=60, log_file="q.log", output_dir="out2", delimiter=";")
        s.interrupt(signal.SIGHUP)
        second = "OK: " + native("out2/a.csv")
        lines = s.wait_count(second, 1)
        at = lines.index("Reloaded:")
        self.assertEqual(["Reloaded:"] + settings(".", "out2", 60)[:3] +
                         ["Delimiter: ;", "Log: q.log", "", "Convert: a.dbf",
                          "Records: 2, skipped: 1", second], lines[at:at + 10])
        self.assertEqual(b"NAME;BORN;OK\n", self.read("out2/a.csv")[:13])
        self.assertEqual(SAMPLE_CSV, self.read("output/a.csv"))
        self.assertIn("Reloaded:", self.logged())
        status, took = self.stop_and_time(s, signal.SIGTERM)
        self.assertEqual(0, status)

    def test_a_log_that_cannot_be_opened_ends_the_start(self):
        self.config(log_file="logs")
        os.makedirs(self.path("logs"))
        status, out, err = self.start().finish()
        self.assertEqual(1, status)
        self.assertRegex(out.decode(), r"\AERROR: open log file: open logs: \S[^\n]*\n\Z")


class WindowsServiceTest(E2EBase):
    """The service under Wine's own service manager (sc, net start)."""

    def setUp(self):
        if not WINE:
            self.skipTest("services are registered only by the Windows build")
        super().setUp()
        # The install checks every folder from the drive's root down, and
        # /tmp lets everyone rename what is in it: the tests work beside
        # the binary instead.
        shutil.rmtree(self.dir)
        base = os.path.join(os.path.dirname(BINARY), "e2e-services")
        os.makedirs(base, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="quessel-e2e-", dir=base)
        self.name = "quessel-e2e-%d" % os.getpid()
        self.installed = False
        # Wine ends its server, and every service with it, once no program
        # of the prefix runs: one of ours keeps it up for the test.
        self.write("keeper/config.json", b'{"interval": 3600, "watch_dir": "none"}')
        for attempt in range(2):
            self.keeper = Service(self.path("keeper"))
            self.services.append(self.keeper)
            try:
                self.keeper.wait_for(lambda ls: len(ls) >= len(BANNER) + 4,
                                     "the keeper's banner")
                break
            except AssertionError:
                # A program started while the previous test's server winds
                # down can end before it runs a line of ours: it printed
                # nothing at all. Anything the service printed is a failure.
                if attempt == 1 or self.keeper.data:
                    raise

    def tearDown(self):
        if getattr(self, "installed", False):
            self.wine(BINARY, "service", "uninstall", "--name", self.name)
        super().tearDown()

    def wine(self, *args):
        env = dict(os.environ, WINEDEBUG="-all")
        return subprocess.run(["wine"] + list(args), cwd=self.dir, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=DEADLINE)

    def test_install_start_stop_uninstall(self):
        self.config(interval=60)
        self.write("a.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
        # Wine has no virtual accounts: a built-in account is granted by SID.
        done = self.wine(BINARY, "service", "install", "--name", self.name,
                         "--account", "LocalService")
        self.assertEqual(0, done.returncode, done.stdout + done.stderr)
        self.installed = True
        text, granted = done.stdout.decode().split("\n", 1)
        self.assertRegex(granted, r"\AGranted NT AUTHORITY\\LocalService modify on "
                         r"[A-Z]:\\\S*\n\Z")
        self.assertTrue(text.startswith("Installed service %s: \"" % self.name), text)
        self.assertIn(" service run --name %s --dir " % self.name, text)
        # What the manager keeps of it (Wine's sc has no "qc").
        key = "HKLM\\System\\CurrentControlSet\\Services\\" + self.name
        values = {}
        for line in self.wine("reg", "query", key).stdout.decode("utf-8", "replace").splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) == 3:
                values[parts[0]] = parts[2]
        self.assertEqual("0x2", values.get("Start"))  # automatic
        self.assertEqual("quessel DBF to CSV (%s)" % self.name, values.get("DisplayName"))
        self.assertEqual("NT AUTHORITY\\LocalService", values.get("ObjectName"))
        self.assertEqual(text[len("Installed service %s: " % self.name):].rstrip("\r\n"),
                         values.get("ImagePath"))
        self.assertTrue(values.get("Description", "").startswith("Keeps a folder"))
        # Its event source, whose texts are in the executable.
        source = self.reg_values(self.SOURCES + self.name)
        self.assertEqual("0x7", source.get("TypesSupported"))
        self.assertTrue(source.get("EventMessageFile", "").lower().endswith("quessel.exe"),
                        source)

        started = self.wine("net", "start", self.name)
        self.assertEqual(0, started.returncode, started.stdout + started.stderr)
        ok = "OK: " + native("output/a.csv")
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            if os.path.exists(self.path("quessel.log")) and ok in self.read("quessel.log").decode():
                break
            time.sleep(0.1)
        self.assertEqual(SAMPLE_CSV, self.read("output/a.csv"))
        stopped = self.wine("net", "stop", self.name)
        self.assertEqual(0, stopped.returncode, stopped.stdout + stopped.stderr)
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end and not self.read("quessel.log").endswith(b"Stopped.\n"):
            time.sleep(0.1)
        lines = [STAMP.match(l).group(1) for l in self.read("quessel.log").decode().splitlines()]
        self.assertEqual(BANNER[:4] + settings(interval=60)[:3] + ["Log: quessel.log",
                         "Convert: a.dbf", "Records: 2, skipped: 1", ok, "Stopped."], lines)

        # Uninstalling a running service stops it first.
        started = self.wine("net", "start", self.name)
        self.assertEqual(0, started.returncode, started.stdout + started.stderr)
        removed = self.wine(BINARY, "service", "uninstall", "--name", self.name)
        log = self.read("quessel.log").decode()
        self.assertEqual(2, log.count("Stopped.\n"), log)
        self.assertTrue(log.endswith("Stopped.\n"), log)
        self.assertEqual(0, removed.returncode, removed.stdout + removed.stderr)
        # A built-in account may serve other services there: its entries
        # stay, each folder with the command that removes them.
        lines = removed.stdout.decode().replace("\r\n", "\n").splitlines()
        self.assertEqual("Removed service %s" % self.name, lines[0])
        self.assertTrue(lines[1:], lines)
        for line in lines[1:]:
            self.assertRegex(line, r'\AKept the entries of NT AUTHORITY\\LocalService on '
                                   r'(\S.*): the account is not the service\'s own; .* icacls '
                                   r'"\1" /remove:g \*S-1-5-19\Z')
        self.installed = False
        self.assertEqual({}, self.reg_values(self.SOURCES + self.name))
        again = self.wine(BINARY, "service", "uninstall", "--name", self.name)
        self.assertEqual(1, again.returncode)
        self.assertTrue(again.stdout.startswith(b"ERROR: open service " + self.name.encode()))

    SOURCES = "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\"

    def reg_values(self, key):
        """The values of a registry key by name; empty when it is not there."""
        values = {}
        done = self.wine("reg", "query", key)
        if done.returncode != 0:
            return values
        for line in done.stdout.decode("utf-8", "replace").splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) == 3 and parts[1].startswith("REG_"):
                values[parts[0]] = parts[2]
        return values

    def test_two_services_side_by_side(self):
        self.config()
        self.write("other/config.json", b"{}")
        second = self.name + "-b"
        try:
            first = self.wine(BINARY, "service", "install", "--name", self.name,
                              "--account", "LocalService")
            self.assertEqual(0, first.returncode, first.stdout + first.stderr)
            self.installed = True
            done = self.wine(BINARY, "service", "install", "--name", second, "--dir", "other",
                             "--account", "LocalSystem")
            self.assertEqual(0, done.returncode, done.stdout + done.stderr)
            key = "HKLM\\System\\CurrentControlSet\\Services\\"
            self.assertEqual("quessel DBF to CSV (%s)" % second,
                             self.reg_values(key + second).get("DisplayName"))
            self.assertIn(" --name %s --dir " % second,
                          self.reg_values(key + second).get("ImagePath"))
            self.assertTrue(self.reg_values(self.SOURCES + second))
            self.assertTrue(self.reg_values(self.SOURCES + self.name))
        finally:
            removed = self.wine(BINARY, "service", "uninstall", "--name", second)
        self.assertEqual(0, removed.returncode, removed.stdout + removed.stderr)
        self.assertEqual({}, self.reg_values(self.SOURCES + second))
        # The other service and its source stay.
        self.assertTrue(self.reg_values(self.SOURCES + self.name))

    def test_install_refuses_what_others_may_change(self):
        # Wine lists a folder that every Unix user may write as one that
        # Everyone may change.
        self.write("open/config.json", b"{}")
        os.chmod(self.path("open"), 0o777)
        done = self.wine(BINARY, "service", "install", "--name", self.name, "--dir", "open",
                         "--account", "LocalService")
        self.assertEqual(1, done.returncode)
        self.assertRegex(done.stdout.decode(),
                         r'\AERROR: ([A-Z]:\\\S*\\open) may be changed by Everyone, and the '
                         r'service trusts it; as an administrator run: icacls "\1" '
                         r'/remove:g \*S-1-1-0\n\Z')
        key = "HKLM\\System\\CurrentControlSet\\Services\\" + self.name
        self.assertNotEqual(0, self.wine("reg", "query", key).returncode)

    def test_a_grant_that_fails_leaves_no_service(self):
        # The log file's folder is missing, so its grant fails after the
        # working folder's: the service registered goes again. The virtual
        # account, which Wine does not have, is granted by its SID.
        missing = self.dir + "-missing"
        self.config(log_file="Z:" + missing.replace("/", "\\") + "\\q.log")
        done = self.wine(BINARY, "service", "install", "--name", self.name)
        self.assertEqual(1, done.returncode)
        self.assertRegex(done.stdout.decode(),
                         r"\AERROR: grant S-1-5-80(-\d+){5} access to Z:\S*-missing: ")
        key = "HKLM\\System\\CurrentControlSet\\Services\\" + self.name
        self.assertNotEqual(0, self.wine("reg", "query", key).returncode)

    def test_uninstall_says_what_it_could_not_take_back(self):
        # Wine keeps no access-list entries, so the folders that are there
        # have none to remove; those that are gone, and a configuration
        # that cannot be read any more, are said so and fail nothing.
        self.write("svc/config.json", json.dumps(
            {"output_dir": "..\\out", "log_file": "..\\logs\\q.log"}).encode())
        os.makedirs(self.path("logs"))
        done = self.wine(BINARY, "service", "install", "--name", self.name, "--dir", "svc",
                         "--account", "LocalService")
        self.assertEqual(0, done.returncode, done.stdout + done.stderr)
        self.installed = True
        granted = done.stdout.decode().splitlines()[1:]
        base = re.match(r"Granted NT AUTHORITY\\LocalService modify on ([A-Z]:\\.*)\\svc$",
                        granted[0]).group(1)
        self.assertEqual(["Granted NT AUTHORITY\\LocalService modify on %s\\%s" % (base, f)
                          for f in ("svc", "out", "logs")], granted)
        self.assertTrue(os.path.isdir(self.path("out")))
        os.rmdir(self.path("out"))
        os.rmdir(self.path("logs"))
        removed = self.wine(BINARY, "service", "uninstall", "--name", self.name)
        self.assertEqual(0, removed.returncode, removed.stdout + removed.stderr)
        self.installed = False
        kept = ("Kept the entries of NT AUTHORITY\\LocalService on {0}\\svc: the account is "
                "not the service's own; where nothing else needs them, as an administrator "
                "run: icacls \"{0}\\svc\" /remove:g *S-1-5-19\n").format(base)
        self.assertEqual("Removed service %s\n%sSkipped %s\\out: it is gone\n"
                         "Skipped %s\\logs: it is gone\n" % (self.name, kept, base, base),
                         removed.stdout.decode().replace("\r\n", "\n"))

        os.makedirs(self.path("logs"))
        done = self.wine(BINARY, "service", "install", "--name", self.name, "--dir", "svc",
                         "--account", "LocalService")
        self.assertEqual(0, done.returncode, done.stdout + done.stderr)
        self.installed = True
        self.write("svc/config.json", b"{")
        removed = self.wine(BINARY, "service", "uninstall", "--name", self.name)
        self.assertEqual(0, removed.returncode, removed.stdout + removed.stderr)
        self.installed = False
        self.assertEqual("Removed service %s\nKept the entries on the folders that config.json "
                         "names: unexpected end of JSON input\n%s" % (self.name, kept),
                         removed.stdout.decode().replace("\r\n", "\n"))

    def test_install_refuses_a_percent_sign(self):
        self.write("100%/config.json", b"{}")
        done = self.wine(BINARY, "service", "install", "--name", self.name, "--dir", "100%")
        self.assertEqual(1, done.returncode)
        self.assertRegex(done.stdout.decode(),
                         r'\AERROR: the folder \S*100% holds "%", which the service manager')

    def test_install_refuses_a_directory_without_a_valid_configuration(self):
        os.makedirs(self.path("empty"))
        done = self.wine(BINARY, "service", "install", "--name", self.name, "--dir", "empty")
        self.assertEqual(1, done.returncode)
        self.assertRegex(done.stdout.decode(),
                         r"\AERROR: open [A-Z]:\\\S*\\empty\\config\.json: \S")
        self.write("bad/config.json", b"{")
        done = self.wine(BINARY, "service", "install", "--name", self.name, "--dir", "bad")
        self.assertEqual(1, done.returncode)
        self.assertEqual(b"ERROR: unexpected end of JSON input\n", done.stdout)

    def test_run_from_a_console_is_refused(self):
        self.config()
        done = self.wine(BINARY, "service", "run")
        self.assertEqual(1, done.returncode)
        self.assertTrue(done.stderr.startswith(b"quessel: only the service manager starts"),
                        done.stderr)


class OnceTreeAndStatusTest(E2EBase):
    """One-shot runs, the tree layout with exclude patterns, the status
    file and the settings memory, as a scheduled task would meet them."""

    def once(self, *args):
        return self.start("--once", *args).finish()

    def test_once_ends_with_status_0_or_3(self):
        self.config(workers=3)
        for i in range(5):
            self.write("t%d.dbf" % i, make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
        status, out, err = self.once()
        self.assertEqual(0, status, out)
        lines = out.decode().split("\n")
        self.assertEqual(BANNER, lines[:len(BANNER)])
        self.assertEqual(5, sum(1 for l in lines if l.startswith("OK: ")))
        self.assertEqual(SAMPLE_CSV, self.read("output/t4.csv"))
        # A broken table fails the run; the good ones are still done.
        self.write("sub/broken.dbf", b"broken")
        os.remove(self.path("output/t0.csv"))
        status, out, err = self.once()
        self.assertEqual(3, status, out)
        self.assertIn(b"\nERROR: ", out)
        self.assertEqual(SAMPLE_CSV, self.read("output/t0.csv"))
        # So does a watch directory that cannot be walked.
        self.config(watch_dir="nowhere")
        status, out, err = self.once("--dir", ".")
        self.assertEqual(3, status, out)
        self.assertIn(b"\nERROR: watch directory: ", out)

    def test_tree_layout_with_exclude_and_odd_folder_names(self):
        self.config(watch_dir="DATA", output_dir="csv", output_layout="tree",
                    exclude=["backup/", "*.tmp.dbf"])
        tables = {"COMP1/SALES.DBF": b"one", "COMP2/SALES.DBF": b"two",
                  "STOCK.DBF": b"stock"}
        # Names Win32 path rules would trim, and a device name: kept as they
        # are on Linux; on Windows, whose programs cannot open such folders,
        # they fail their tables alone.
        odd = {"COMP3./SALES.DBF": b"dot", "COMP3 /SALES.DBF": b"blank",
               "AUX.1/SALES.DBF": b"device"}
        if not WINE:
            tables.update(odd)
        for rel, name in list(tables.items()) + list(odd.items()):
            self.write("DATA/" + rel,
                       make_dbf(SAMPLE_FIELDS, [(False, [name, b"20000101", b"T"])]))
        self.write("DATA/BACKUP/COMP1/SALES.DBF", b"broken")
        self.write("DATA/COMP1/x.tmp.dbf", b"broken")
        # Past 260 characters, in the watch tree and the mirrored folder.
        deep = "/".join(["d%02d-%s" % (i, "x" * 40) for i in range(6)])
        self.write("DATA/" + deep + "/DEEP.DBF",
                   make_dbf(SAMPLE_FIELDS, [(False, [b"deep", b"20000101", b"T"])]))
        tables[deep + "/DEEP.DBF"] = b"deep"
        status, out, err = self.once()
        self.assertEqual(3 if WINE else 0, status, out)
        lines = out.decode().split("\n")
        self.assertEqual(BANNER + settings(watch="DATA", output="csv")[:-1]
                         + ["Layout: tree", "Exclude: backup/", "Exclude: *.tmp.dbf", ""],
                         lines[:len(BANNER) + 7])
        errors = [l for l in lines if "ERROR" in l]
        if WINE:
            self.assertEqual(sorted("ERROR: create output directory: %s: a name Windows "
                                    "programs cannot open" % native("csv/" + rel.split("/")[0])
                                    for rel in odd), sorted(errors))
        else:
            self.assertEqual([], errors)
        for rel, name in tables.items():
            csv = "csv/" + rel[:-4] + ".csv"
            self.assertIn("OK: " + native(csv), lines)
            self.assertEqual(b"NAME,BORN,OK\n" + name + b",2000-01-01,true\n",
                             self.read(csv), csv)
        self.assertFalse(os.path.exists(self.path("csv/BACKUP")))
        self.assertFalse(os.path.exists(self.path("csv/COMP3")))

    def test_status_file_of_a_one_shot_run(self):
        self.config(status_file="state/status.json")
        self.write("a.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
        self.write("b.dbf", b"broken \xff")
        status, out, err = self.once()
        self.assertEqual(3, status, out)
        self.assertIn(b"\nStatus: state/status.json\n", out)
        raw = self.read("state/status.json")
        self.assertFalse(raw.startswith(b"\xef\xbb\xbf"))
        doc = json.loads(raw.decode("utf-8"))
        self.assertEqual(["version", "pid", "started", "cycle", "cycle_started",
                          "cycle_ended", "next_cycle", "tables", "converted",
                          "failed", "watch_error", "failures", "stopped",
                          "shared_csv", "interval", "once", "running"], list(doc))
        self.assertEqual((True, None, []), (doc["once"], doc["running"], doc["shared_csv"]))
        version = self.run_version()
        self.assertEqual(version, doc["version"])
        self.assertEqual(1, doc["cycle"])
        self.assertEqual((2, 1, 1), (doc["tables"], doc["converted"], doc["failed"]))
        self.assertIsNone(doc["next_cycle"])
        self.assertIsNone(doc["stopped"])
        self.assertIsNone(doc["watch_error"])
        time_form = r"\A\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\Z"
        for key in ("started", "cycle_started", "cycle_ended"):
            self.assertRegex(doc[key], time_form)
        [failure] = doc["failures"]
        self.assertEqual("b.dbf", failure["table"])
        self.assertIn("ERROR: " + failure["error"], out.decode())
        self.assertEqual(doc["cycle_started"], failure["since"])
        self.assertEqual(1, failure["cycles"])

    def test_tables_of_one_csv_in_the_flat_layout_are_said(self):
        self.config(watch_dir="DATA", output_dir="csv", status_file="status.json")
        for rel in ("BACKUP/COMP1/SALES.DBF", "COMP1/SALES.DBF", "COMP2/SALES.DBF",
                    "STOCK.DBF"):
            self.write("DATA/" + rel, make_dbf(
                SAMPLE_FIELDS, [(False, [rel[:4].encode(), b"20000101", b"T"])]))
        kept = native("DATA/BACKUP/COMP1/SALES.DBF")
        said = ["Skipped: %s: its CSV %s is that of %s"
                % (native("DATA/" + rel), native("csv/SALES.csv"), kept)
                for rel in ("COMP1/SALES.DBF", "COMP2/SALES.DBF")]
        for run in range(2):
            status, out, err = self.once()
            # Said, not failed: the run still ends with 0.
            self.assertEqual(0, status, out)
            lines = out.decode().split("\n")
            self.assertEqual(said, [l for l in lines if l.startswith("Skipped: ")])
            self.assertEqual(b"NAME,BORN,OK\nBACK,2000-01-01,true\n",
                             self.read("csv/SALES.csv"))
            doc = json.loads(self.read("status.json").decode("utf-8"))
            self.assertEqual([{"table": native("DATA/" + rel), "csv": native("csv/SALES.csv"),
                               "with": kept}
                              for rel in ("COMP1/SALES.DBF", "COMP2/SALES.DBF")],
                             doc["shared_csv"])
            self.assertEqual(4, doc["tables"])

    def tree_listing(self):
        found = []
        for root, dirs, files in os.walk(self.dir):
            for name in dirs + files:
                found.append(os.path.relpath(os.path.join(root, name), self.dir))
        return sorted(found)

    def test_check_tells_what_a_run_would_do_and_writes_nothing(self):
        self.write("config.json", json.dumps(
            {"watch_dir": "DATA", "output_dir": "csv", "log_file": "q.log",
             "status_file": "status.json", "state_dir": "state",
             "watchdir": "x"}).encode())
        good = make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS)
        self.write("DATA/A/SALES.DBF", good)
        self.write("DATA/B/SALES.DBF", good)
        self.write("DATA/STOCK.DBF", b"broken")
        before = self.tree_listing()
        status, out, err = self.start("--check").finish()
        self.assertEqual(3, status, out + err)
        self.assertEqual(before, self.tree_listing())
        lines = out.decode().split("\n")
        self.assertEqual('unknown key "watchdir" (did you mean "watch_dir"?)', lines[0])
        self.assertEqual(["Watch: DATA", "Output: csv"], lines[1:3])
        self.assertIn(native("DATA/A/SALES.DBF") + ": convert", lines)
        self.assertIn("%s: shares %s with %s" % (native("DATA/B/SALES.DBF"),
                      native("csv/SALES.csv"), native("DATA/A/SALES.DBF")), lines)
        self.assertIn(native("DATA/STOCK.DBF")
                      + ": cannot be read: invalid DBF header: unexpected EOF", lines)
        self.assertEqual("Tables: 3; to convert: 1; up to date: 0; sharing a CSV: 1; "
                         "errors: 1", lines[-2])
        # Once run, the converted table is up to date and nothing fails.
        os.remove(self.path("DATA/STOCK.DBF"))
        os.remove(self.path("DATA/B/SALES.DBF"))
        self.assertEqual(0, self.once()[0])
        before = self.tree_listing()
        status, out, err = self.start("--check", "--dir", ".").finish()
        self.assertEqual(0, status, out + err)
        self.assertIn(native("DATA/A/SALES.DBF") + ": up to date", out.decode())
        self.assertEqual(before, self.tree_listing())
        # A configuration that cannot be loaded: the place of the error.
        self.write("config.json", b'\xef\xbb\xbf{\n  "watch_dir": "DATA"\n}\n')
        status, out, err = self.start("--check").finish()
        self.assertEqual(2, status, out + err)
        self.assertIn(b"panic: invalid character", err)
        self.assertIn(b"\nconfig.json:1:1: invalid character", err)
        self.assertIn(b"\nconfig.json begins with a UTF-8 byte-order mark", err)
        self.write("config.json", b'{\n  "watch_dir": "DATA",\n  "interval": "5"\n}\n')
        status, out, err = self.start("--check").finish()
        self.assertEqual(2, status, out + err)
        self.assertIn(b"\nconfig.json:3: json: cannot unmarshal string", err)

    def run_version(self):
        status, out, err = self.start("--version").finish()
        return out.decode().split()[1]

    def test_a_memory_that_cannot_be_used_converts_every_csv_at_each_start(self):
        if WINE:
            self.skipTest("the state folder of a Linux account")
        # A systemd unit without User= runs with neither variable set.
        self.config()
        self.write("a.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
        self.write("output/a.csv", b"old")
        said = ("ERROR: settings memory: state folder: neither XDG_STATE_HOME nor "
                "HOME is set; every existing CSV is converted once at each start "
                "until it can be written")
        for run in range(2):
            status, out, err = self.start(
                "--once", unset=("HOME", "XDG_STATE_HOME")).finish()
            self.assertEqual(3, status, out)
            lines = out.decode().split("\n")
            self.assertEqual(1, lines.count(said), out)
            self.assertIn("OK: " + native("output/a.csv"), lines)
            self.assertEqual(SAMPLE_CSV, self.read("output/a.csv"))
    def test_a_held_csv_on_a_full_volume_keeps_its_old_bytes(self):
        """A reader holds the CSV on a small volume, so the new content must
        go into it in place; the volume has room for the new file beside
        the old CSV, not for the CSV grown to the new length."""
        if not WINE or HOLDER is None:
            self.skipTest("a Windows reader's hold needs Wine")
        output = self.path("output")
        os.makedirs(output)
        if os.geteuid() != 0 or subprocess.run(
                ["mount", "-t", "tmpfs", "-o", "size=11m", "tmpfs", output],
                capture_output=True).returncode != 0:
            self.skipTest("mounting a small volume needs root")
        self.addCleanup(subprocess.run, ["umount", "-l", output])
        self.config(overwrite=True)
        self.write("big.dbf", make_dbf(
            [("A", "C", 200)],
            [(False, [b"%0200d" % i]) for i in range(30000)]))
        old = b"A\n" + b"old\n" * 250000
        self.write("output/big.csv", old)
        holder = subprocess.Popen(
            ["wine", HOLDER, "Z:" + self.path("output/big.csv").replace("/", "\\")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            env=dict(os.environ, WINEDEBUG="-all"))
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(b"held\n", holder.stdout.readline().replace(b"\r", b""))
        status, out, err = self.once()
        self.assertEqual(3, status, out)
        # Wine's text for the system's code 112.
        self.assertTrue(out.endswith(b"\nConvert: big.dbf\n"
                                     b"ERROR: write output\\big.csv: Disk full.\n"), out)
        # The old CSV whole, no new one beside it, nothing noted.
        self.assertEqual(old, self.read("output/big.csv"))
        self.assertOnlyCSVs("output", ["big.csv"])
        # Let go, the new CSV replaces the old one.
        holder.stdin.close()
        holder.wait()
        status, out, err = self.once()
        self.assertEqual(0, status, out)
        csv = self.read("output/big.csv")
        self.assertEqual(b"A\n" + b"%0200d\n" % 0, csv[:203])
        self.assertEqual(2 + 30000 * 201, len(csv))

    def test_a_changed_delimiter_converts_every_csv_once(self):
        self.config()
        self.write("a.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
        self.assertEqual(0, self.once()[0])
        self.assertEqual(SAMPLE_CSV, self.read("output/a.csv"))
        self.config(delimiter=";")
        status, out, err = self.once()
        self.assertEqual(0, status)
        self.assertIn(b"\nOK: ", out)
        self.assertEqual(b"NAME;BORN;OK\nAnn, Lee;1980-01-31;true\n",
                         self.read("output/a.csv")[:38])
        status, out, err = self.once()
        self.assertNotIn(b"\nOK: ", out)
        # The memory lies outside the output directory and the watch tree.
        self.assertOnlyCSVs("output", ["a.csv"])
        self.assertEqual(sorted(["a.dbf", "config.json", "output"]),
                         sorted(os.listdir(self.dir)))

    def test_change_files_and_column_types(self):
        self.config(changes_dir="changes", state_dir="state", schema="csvw",
                    overwrite=True)
        self.write("a.dbf", make_dbf(SAMPLE_FIELDS, SAMPLE_RECORDS))
        status, out, err = self.once()
        self.assertEqual(0, status, out)
        lines = out.decode().split("\n")
        self.assertEqual(BANNER + settings()[:-1] + ["Changes: changes", "Schema: csvw", ""],
                         lines[:len(BANNER) + 6])
        first = native("changes/a/000000000001.csv")
        self.assertIn("OK: " + native("output/a.csv"), lines)
        self.assertIn("Changes: %s (inserted 2, updated 0, deleted 0)" % first, lines)
        self.assertEqual(b"_op,_recno,NAME,BORN,OK\nreset,,,,\n"
                         b'insert,1,"Ann, Lee",1980-01-31,true\n'
                         b'insert,3,"say ""hi""",,false\n',
                         self.read("changes/a/000000000001.csv"))
        meta = json.loads(self.read("output/a.csv-metadata.json").decode("utf-8"))
        self.assertEqual("a.csv", meta["url"])
        self.assertEqual("windows-1252", meta["dialect"]["encoding"])
        self.assertEqual([("NAME", {"base": "string", "maxLength": 12}),
                          ("BORN", {"base": "date", "format": "yyyy-MM-dd"}),
                          ("OK", {"base": "boolean", "format": "true|false"})],
                         [(c["name"], c["datatype"]) for c in meta["tableSchema"]["columns"]])
        # Nothing changed: no change file, the console as without the key.
        status, out, err = self.once()
        self.assertNotIn(b"Changes: " + first.encode(), out)
        self.assertEqual(["000000000001.csv"], os.listdir(self.path("changes/a")))
        # Record 1 marked deleted, record 2 recalled, one appended.
        records = [(True, SAMPLE_RECORDS[0][1]), (False, SAMPLE_RECORDS[1][1]),
                   SAMPLE_RECORDS[2], (False, [b"new", b"20240229", b"F"])]
        self.write("a.dbf", make_dbf(SAMPLE_FIELDS, records))
        os.remove(self.path("changes/a/000000000001.csv"))
        status, out, err = self.once()
        self.assertEqual(0, status, out)
        self.assertIn(b"(inserted 2, updated 0, deleted 1)", out)
        self.assertEqual(b"_op,_recno,NAME,BORN,OK\ndelete,1,,,\n"
                         b"insert,2,gone,1999-01-01,false\n"
                         b"insert,4,new,2024-02-29,false\n",
                         self.read("changes/a/000000000002.csv"))
        # The state lies in the state folder alone.
        self.assertOnlyCSVs("output", ["a.csv", "a.csv-metadata.json"])
        self.assertEqual(["000000000002.csv"], os.listdir(self.path("changes/a")))


def main():
    global BINARY, WINE, HOLDER
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("--holder")
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.binary)
    WINE = args.wine
    HOLDER = os.path.abspath(args.holder) if args.holder else None
    try:
        unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
    finally:
        shutil.rmtree(STATE_HOME, ignore_errors=True)


if __name__ == "__main__":
    main()
