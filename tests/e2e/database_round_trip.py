#!/usr/bin/env python3
"""Change files loaded into real databases by the documented recipes.

Tables with memo text get rounds of random edits (append, update, delete
mark, recall, memo edit, pack, zap); each round is converted by the service
with --once, every new change file is applied to a PostgreSQL 15 server
that this test starts and stops itself and to SQLite, by the recipes of
docs/operating.md as they stand there, and then every database table must
equal its CSV record by record. Then the same with the service killed at
random moments of its conversions: once the next run has converted, the
databases equal the CSVs again. Along the way the CSV on the Web metadata
of every CSV is parsed, its datatypes checked against the fields, and every
cell checked against its datatype.

Exits 77 (a skipped test for CTest) when the PostgreSQL server programs are
not installed.
"""

import argparse
import csv
import decimal
import io
import json
import os
import pwd
import random
import re
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

PG_BIN = "/usr/lib/postgresql/15/bin"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIP = 77

# The fields of the recipes' example table: name, type, length, decimals.
FIELDS = [("ID", "N", 8, 0), ("NAME", "C", 20, 0), ("AMOUNT", "N", 12, 2),
          ("BORN", "D", 8, 0), ("ACTIVE", "L", 1, 0), ("NOTE", "M", 10, 0)]
COLUMNS = [f[0] for f in FIELDS]
MEMO_BLOCK = 512


# ---------------------------------------------------------------------------
# The tables: a model of each, written as a dBase III table with its .dbt.

class Table:
    def __init__(self, name, rng):
        self.name = name
        self.rng = rng
        self.next_id = 1
        # Each record: [deleted, values (without the memo), note, memo block]
        self.records = []
        self.next_block = 1

    def new_record(self):
        rng = self.rng
        values = [str(self.next_id),
                  rng.choice(["Ann", "Bob", "Zoë", "Lee, Jo", 'say "hi"', "", "Ödön"])
                  + " " + str(rng.randrange(1000)),
                  "%d.%02d" % (rng.randrange(-5000, 90000), rng.randrange(100)),
                  rng.choice(["", "%04d%02d%02d" % (rng.randrange(1900, 2030),
                                                   rng.randrange(1, 13), rng.randrange(1, 29))]),
                  rng.choice(["T", "F", "t", "n", " ", "?"])]
        self.next_id += 1
        block = self.next_block
        self.next_block += 1
        return [False, values, self.note(), block]

    def note(self):
        rng = self.rng
        return rng.choice(["", "plain", "two\nlines", "comma, and \"quotes\"", "\\.",
                           "x" * rng.randrange(1, 300), "é ü ß"])

    def edit(self, kind):
        rng = self.rng
        live = [r for r in self.records if not r[0]]
        gone = [r for r in self.records if r[0]]
        if kind == "append":
            for _ in range(rng.randrange(1, 6)):
                self.records.append(self.new_record())
        elif kind == "update" and live:
            r = rng.choice(live)
            fresh = self.new_record()[1]
            r[1][1:] = fresh[1:]
        elif kind == "delete" and live:
            rng.choice(live)[0] = True
        elif kind == "recall" and gone:
            rng.choice(gone)[0] = False
        elif kind == "memo" and live:
            # In place: the same block, so that only the memo file changes.
            rng.choice(live)[2] = self.note()
        elif kind == "pack":
            self.records = live
        elif kind == "zap":
            self.records = []

    def write(self, folder):
        header_size = 32 + 32 * len(FIELDS) + 1
        record_size = 1 + sum(f[2] for f in FIELDS)
        out = bytearray(struct.pack("<BBBBIHH20x", 0x83, 124, 1, 15, len(self.records),
                                    header_size, record_size))
        for name, ftype, length, decimals in FIELDS:
            out += struct.pack("<11sc4xBB14x", name.encode(), ftype.encode(), length,
                               decimals)
        out += b"\r"
        memo = bytearray(MEMO_BLOCK * self.next_block)
        memo[0:4] = struct.pack("<I", self.next_block)
        for deleted, values, note, block in self.records:
            out += b"*" if deleted else b" "
            for (name, ftype, length, decimals), value in zip(FIELDS, values):
                raw = value.encode("cp1252")
                out += raw.rjust(length) if ftype == "N" else raw[:length].ljust(length)
            text = note.encode("cp1252")
            memo[block * MEMO_BLOCK:block * MEMO_BLOCK + len(text) + 2] = text + b"\x1a\x1a"
            out += (str(block).rjust(10) if note else " " * 10).encode()
        out += b"\x1a"
        # Written beside and renamed, as a program saving its table would.
        for ext, data in ((".dbt", memo), (".dbf", out)):
            path = os.path.join(folder, self.name + ext)
            with open(path + ".new", "wb") as f:
                f.write(data)
            os.replace(path + ".new", path)

    def expected_recnos(self):
        return [i + 1 for i, r in enumerate(self.records) if not r[0]]


# ---------------------------------------------------------------------------
# The recipes, as docs/operating.md gives them.

def recipe(name):
    with open(os.path.join(ROOT, "docs", "operating.md"), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"<!-- recipe: %s -->\n```sql\n(.*?)```" % re.escape(name), text, re.S)
    if not m:
        raise SystemExit("docs/operating.md has no recipe %r" % name)
    return m.group(1)


def for_table(sql, table, path=None):
    sql = re.sub(r"\bcustomers\b", table, sql)
    sql = re.sub(r"\bcustomers_staging\b", table + "_staging", sql)
    if path is not None:
        sql = sql.replace("/path/to/000000000001.csv", path)
    return sql


class Postgres:
    def __init__(self, work):
        self.work = work
        self.data = os.path.join(work, "pg")
        self.socket = os.path.join(work, "pgsock")
        os.makedirs(self.socket)
        self.as_user = []
        if os.geteuid() == 0:
            # The server refuses to run as root: it runs as an account with
            # no rights of its own.
            nobody = pwd.getpwnam("nobody")
            os.chmod(work, 0o755)
            os.chown(self.socket, nobody.pw_uid, nobody.pw_gid)
            self.as_user = ["setpriv", "--reuid=%d" % nobody.pw_uid,
                            "--regid=%d" % nobody.pw_gid, "--clear-groups", "--"]
        os.makedirs(self.data)
        if self.as_user:
            os.chown(self.data, pwd.getpwnam("nobody").pw_uid,
                     pwd.getpwnam("nobody").pw_gid)
        self.run([PG_BIN + "/initdb", "-D", self.data, "-U", "postgres", "--auth=trust",
                  "-E", "UTF8", "--locale=C", "--no-sync"])
        self.run([PG_BIN + "/pg_ctl", "-D", self.data, "-w", "-s", "-l",
                  os.path.join(self.data, "server.log"), "-o",
                  "-k %s -c listen_addresses='' -c fsync=off" % self.socket, "start"])

    def run(self, command):
        subprocess.run(self.as_user + command, check=True, stdout=subprocess.DEVNULL,
                       cwd=self.work)

    def stop(self):
        subprocess.run(self.as_user + [PG_BIN + "/pg_ctl", "-D", self.data, "-w", "-s",
                                       "-m", "immediate", "stop"], cwd=self.work)

    def psql(self, script):
        done = subprocess.run(
            ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.socket, "-U",
             "postgres", "-d", "postgres"],
            input=script.encode(), capture_output=True)
        if done.returncode != 0:
            raise AssertionError("psql failed:\n%s\n%s" % (script, done.stderr.decode()))
        return done.stdout.decode()

    def rows(self, table):
        out = self.psql(
            "\\copy (SELECT _recno, \"ID\"::text, \"NAME\", \"AMOUNT\"::text, "
            "\"BORN\"::text, CASE WHEN \"ACTIVE\" THEN 'true' WHEN NOT \"ACTIVE\" "
            "THEN 'false' END, \"NOTE\" FROM %s ORDER BY _recno) TO STDOUT WITH "
            "(FORMAT csv)\n" % table)
        return [[int(r[0])] + r[1:] for r in csv.reader(io.StringIO(out))]


class SQLite:
    def __init__(self, work):
        self.path = os.path.join(work, "db.sqlite")

    def shell(self, script):
        done = subprocess.run(["sqlite3", "-bail", self.path], input=script.encode(),
                              capture_output=True)
        if done.returncode != 0 or done.stderr:
            raise AssertionError("sqlite3 failed:\n%s\n%s" % (script, done.stderr.decode()))

    def rows(self, table):
        db = sqlite3.connect(self.path)
        try:
            got = db.execute('SELECT _recno, "ID", "NAME", "AMOUNT", "BORN", "ACTIVE", '
                             '"NOTE" FROM %s ORDER BY _recno' % table).fetchall()
        finally:
            db.close()
        rows = []
        for recno, ident, name, amount, born, active, note in got:
            rows.append([recno, "" if ident is None else str(ident), name or "",
                         "" if amount is None else str(amount), born or "",
                         {None: "", 1: "true", 0: "false"}[active], note or ""])
        return rows


# ---------------------------------------------------------------------------
# The metadata and its cells.

CELL_FORMS = {
    "integer": r"-?\d+",
    "decimal": r"-?\d+(\.\d+)?",
    "double": r"-?(\d+(\.\d*)?([eE][-+]?\d+)?|Infinity|NaN)",
    "date": r"\d{4}-\d\d-\d\d",
    "dateTime": r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d",
    "boolean": r"true|false",
    "hexBinary": r"([0-9A-Fa-f]{2})*",
}


def dbf_fields(path):
    """(name, type, length, decimals) of each field of a table, read from
    its header (dBase III and Visual FoxPro)."""
    with open(path, "rb") as f:
        data = f.read(65536)
    header_size = struct.unpack("<H", data[8:10])[0]
    fields = []
    for at in range(32, header_size, 32):
        if data[at] == 0x0D:
            break
        name = data[at:at + 11].split(b"\0")[0].decode("ascii")
        fields.append((name, chr(data[at + 11]), data[at + 16], data[at + 17]))
    return fields


def expected_datatype(version, ftype, length, decimals):
    vfp = version in (0x30, 0x31, 0x32)
    if ftype in "MGP" or (ftype == "W" and vfp):
        return "string"
    if ftype == "C" or (ftype == "V" and vfp):
        return "string"
    if ftype in "I+" or (ftype in "NF" and decimals == 0 and length <= 18):
        return "integer"
    if ftype in "NFY":
        return "decimal"
    if (ftype == "B" and vfp) or ftype == "O":
        return "double"
    return {"D": "date", "T": "dateTime", "@": "dateTime", "L": "boolean",
            "Q": "hexBinary"}.get(ftype, "string")


def check_metadata(table_path, csv_path):
    with open(csv_path + "-metadata.json", encoding="utf-8") as f:
        meta = json.load(f)
    assert meta["@context"] == "http://www.w3.org/ns/csvw", meta
    assert meta["url"] == os.path.basename(csv_path), meta["url"]
    dialect = meta["dialect"]
    assert dialect["delimiter"] == "," and dialect["header"] is True, dialect
    with open(table_path, "rb") as f:
        version = f.read(1)[0]
    fields = [f for f in dbf_fields(table_path) if f[0] != "_NullFlags"]
    columns = meta["tableSchema"]["columns"]
    assert [c["titles"] for c in columns] == [f[0] for f in fields], columns
    for column, field in zip(columns, fields):
        datatype = column["datatype"]
        base = datatype if isinstance(datatype, str) else datatype["base"]
        assert base == expected_datatype(version, *field[1:]), (field, datatype)
        if field[1] == "C":
            assert datatype["maxLength"] == field[2], (field, datatype)
    with open(csv_path, encoding=dialect["encoding"], newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == [c["titles"] for c in columns], rows[0]
    for row in rows[1:]:
        for cell, column in zip(row, columns):
            datatype = column["datatype"]
            base = datatype if isinstance(datatype, str) else datatype["base"]
            nulls = column["null"] if isinstance(column["null"], list) else [column["null"]]
            if cell in nulls:
                continue
            if base == "string":
                limit = None if isinstance(datatype, str) else datatype.get("maxLength")
                assert limit is None or len(cell.encode(dialect["encoding"])) <= limit, cell
                continue
            assert re.fullmatch(CELL_FORMS[base], cell), (csv_path, column["name"], cell)


# ---------------------------------------------------------------------------

class RoundTrip:
    def __init__(self, binary, work, seed, tables):
        self.binary = binary
        self.work = work
        self.rng = random.Random(seed)
        self.durations = []  # of the runs not killed
        self.watch = os.path.join(work, "watch")
        os.makedirs(self.watch)
        self.changes = os.path.join(work, "changes")
        self.tables = [Table("t%d" % k, self.rng) for k in range(tables)]
        with open(os.path.join(work, "config.json"), "w") as f:
            json.dump({"watch_dir": "watch", "output_dir": "out", "changes_dir": "changes",
                       "state_dir": "state", "memo": True, "encoding": "utf-8",
                       "overwrite": True, "schema": "csvw",
                       # The large table's blocks are shared by both workers
                       # when the other tables are done.
                       "workers": 2}, f)
        self.postgres = Postgres(work)
        self.sqlite = SQLite(work)
        for t in self.tables:
            self.postgres.psql(for_table(recipe("postgresql create"), t.name))
            self.sqlite.shell(for_table(recipe("sqlite create"), t.name))

    def run(self, kill_after=None):
        """One --once run; with kill_after, SIGKILL after that many seconds
        (when it is still running). Returns the status or None when killed."""
        proc = subprocess.Popen([self.binary, "--once"], cwd=self.work,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if kill_after is None:
            start = time.monotonic()
            out, err = proc.communicate(timeout=120)
            self.durations.append(time.monotonic() - start)
            if proc.returncode != 0:
                raise AssertionError("run failed (%d):\n%s%s"
                                     % (proc.returncode, out.decode(), err.decode()))
            return out.decode()
        time.sleep(kill_after)
        killed = proc.poll() is None
        if killed:
            proc.send_signal(signal.SIGKILL)
        proc.communicate()
        return killed

    def apply(self):
        """Applies every change file by the recipes, oldest first, removing
        each once applied; returns how many."""
        applied = 0
        for t in self.tables:
            folder = os.path.join(self.changes, t.name)
            if not os.path.isdir(folder):
                continue
            names = sorted(n for n in os.listdir(folder) if re.fullmatch(r"\d{12}\.csv", n))
            for name in names:
                path = os.path.join(folder, name)
                self.postgres.psql(for_table(recipe("postgresql apply"), t.name, path))
                self.sqlite.shell(for_table(recipe("sqlite apply"), t.name, path))
                os.remove(path)
                applied += 1
        return applied

    def check(self, what):
        for t in self.tables:
            csv_path = os.path.join(self.work, "out", t.name + ".csv")
            with open(csv_path, encoding="utf-8", newline="") as f:
                rows = list(csv.reader(f))
            assert rows[0] == COLUMNS, rows[0]
            rows = rows[1:]
            assert [r[0] for r in rows] == [r[1][0] for r in t.records if not r[0]], \
                "%s: %s: the CSV does not hold the table" % (what, t.name)
            recnos = t.expected_recnos()
            for db_name, got in (("PostgreSQL", self.postgres.rows(t.name)),
                                 ("SQLite", self.sqlite.rows(t.name))):
                have_recnos = [g[0] for g in got]
                if have_recnos != recnos:
                    extra = sorted(set(have_recnos) - set(recnos))[:10]
                    missing = sorted(set(recnos) - set(have_recnos))[:10]
                    raise AssertionError("%s: %s in %s: records %s too many, %s missing"
                                         % (what, t.name, db_name, extra, missing))
                for recno, want, have in zip(recnos, rows, got):
                    have = have[1:]
                    # A logical never set ("?") is null in the databases.
                    want = [("" if k == 4 and a == "?" else a) for k, a in enumerate(want)]
                    # Numbers compare by value: SQLite keeps decimals as REAL.
                    same = all(decimal.Decimal(a) == decimal.Decimal(b) if k == 2 and a and b
                               else a == b for k, (a, b) in enumerate(zip(want, have)))
                    assert same, "%s: %s in %s, record %d: %r, CSV %r" % (
                        what, t.name, db_name, recno, have, want)
            check_metadata(os.path.join(self.watch, t.name + ".dbf"), csv_path)

    def edit_round(self):
        for t in self.tables:
            kinds = ["append", "update", "delete", "recall", "memo"]
            for _ in range(self.rng.randrange(1, 5)):
                t.edit(self.rng.choice(kinds))
            if self.rng.random() < 0.12:
                t.edit(self.rng.choice(["pack", "zap"]))
            t.write(self.watch)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--generator", help="quessel-gen, for metadata of more field types")
    parser.add_argument("--rounds", type=int, default=12)
    parser.add_argument("--kills", type=int, default=8)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    for program in ("initdb", "pg_ctl", "postgres"):
        if not os.access(os.path.join(PG_BIN, program), os.X_OK):
            print("SKIP: the PostgreSQL 15 server (%s) is not installed"
                  % os.path.join(PG_BIN, program))
            return SKIP
    for program in ("psql", "sqlite3"):
        if shutil.which(program) is None:
            print("SKIP: %s is not installed" % program)
            return SKIP
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    print("seed %d" % seed, flush=True)
    work = tempfile.mkdtemp(prefix="quessel-db-")
    trip = None
    ok = False
    try:
        trip = RoundTrip(os.path.abspath(args.binary), work, seed, tables=3)
        # One large table, so that kills land in the middle of conversions.
        big = trip.tables[0]
        for _ in range(20000):
            big.records.append(big.new_record())
        if args.generator:
            for fmt in ("dbase3", "vfp"):
                subprocess.run([args.generator, "table",
                                os.path.join(trip.watch, "gen_%s.dbf" % fmt),
                                "--records", "300", "--format", fmt, "--seed", str(seed)],
                               check=True, stdout=subprocess.DEVNULL)
        for t in trip.tables:
            t.write(trip.watch)
        trip.run()
        trip.apply()
        trip.check("first run")
        if args.generator:
            for fmt in ("dbase3", "vfp"):
                check_metadata(os.path.join(trip.watch, "gen_%s.dbf" % fmt),
                               os.path.join(work, "out", "gen_%s.csv" % fmt))
        for n in range(args.rounds):
            trip.edit_round()
            trip.run()
            trip.apply()
            trip.check("round %d" % (n + 1))
        killed = 0
        for n in range(args.kills):
            trip.edit_round()
            # Somewhere in a run as long as the ones of the rounds.
            typical = sorted(trip.durations)[len(trip.durations) // 2]
            if trip.run(kill_after=trip.rng.uniform(0, typical)):
                killed += 1
            # What a killed run published is applied too, as a consumer
            # polling the folder would.
            trip.apply()
            if trip.rng.random() < 0.5:
                trip.edit_round()
            trip.run()
            trip.apply()
            trip.check("after kill %d" % (n + 1))
        print("%d rounds, %d runs killed in the middle, databases equal to the CSVs"
              % (args.rounds, killed))
        ok = True
    finally:
        if trip is not None:
            trip.postgres.stop()
        if ok:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("test data left in " + work, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
