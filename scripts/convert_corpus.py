#!/usr/bin/env python3
"""Runs the real service over every DBF table below a directory (copied
into a temporary watch directory, so the source stays untouched) for one
cycle with overwriting on, and checks that each table either converts
("Records:", "OK:", an empty line) or fails with exactly one "ERROR:" line,
that the service is still running afterwards, and that nothing appeared on
standard error (a sanitizer report, say). Prints one line per failed table
and a summary.

    scripts/convert_corpus.py DIR --binary build/asan/quessel
    scripts/convert_corpus.py DIR --binary build/win/quessel.exe --wine
"""

import argparse
import collections
import hashlib
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

BANNER_LINES = 9  # banner, settings and the empty line after them


def tables_below(root):
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            if name.lower().endswith(".dbf"):
                found.append(os.path.relpath(os.path.join(dirpath, name), root))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--binary", required=True)
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("--timeout", type=float, default=600)
    args = parser.parse_args()

    tables = tables_below(args.dir)
    work = tempfile.mkdtemp(prefix="quessel-corpus-")
    for rel in tables:
        target = os.path.join(work, "watch", rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(args.dir, rel), target)
    with open(os.path.join(work, "config.json"), "w") as f:
        json.dump({"watch_dir": "watch", "output_dir": "out", "interval": 3600,
                   "overwrite": True}, f)

    env = dict(os.environ)
    env["WINEDEBUG"] = "-all"
    env.setdefault("ASAN_OPTIONS", "abort_on_error=0")
    binary = os.path.abspath(args.binary)
    command = ["wine", binary] if args.wine else [binary]
    err_path = os.path.join(work, "stderr")
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(command, cwd=work, stdout=subprocess.PIPE, stderr=err,
                                env=env)
        data = b""
        results = re.compile(rb"^(OK: |ERROR: )", re.M)
        deadline = time.monotonic() + args.timeout
        while len(results.findall(data)) < len(tables):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([proc.stdout], [], [], min(left, 1.0))
            if ready:
                chunk = os.read(proc.stdout.fileno(), 1 << 16)
                if not chunk:
                    break
                data += chunk
        # Room for the last line, a late crash or a report.
        settle = time.monotonic() + 1.0
        while time.monotonic() < settle:
            ready, _, _ = select.select([proc.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 1 << 16)
                if not chunk:
                    break
                data += chunk
        alive = proc.poll() is None
        proc.kill()
        proc.wait()
    with open(err_path, "rb") as f:
        stderr = f.read()

    lines = data.decode("utf-8", "replace").split("\n")[:-1][BANNER_LINES:]
    converted = 0
    failed = collections.Counter()
    malformed = []
    seen = 0
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.startswith("Convert: "):
            malformed.append(line)
            i += 1
            continue
        seen += 1
        table = line[len("Convert: "):]
        rest = lines[i + 1:i + 4]
        if (len(rest) == 3 and re.match(r"^Records: \d+, skipped: \d+$", rest[0])
                and rest[1].startswith("OK: ") and rest[2] == ""):
            converted += 1
            i += 4
        elif rest and rest[0].startswith("ERROR: "):
            message = rest[0][len("ERROR: "):]
            print("%s: %s" % (table, message))
            # Messages grouped without the paths they name.
            failed[message.replace(table, "<table>")] += 1
            i += 2
        else:
            malformed.append(line)
            i += 1

    # One digest over every CSV's name and bytes, to compare the builds of
    # both targets.
    digest = hashlib.sha256()
    out = os.path.join(work, "out")
    names = sorted(os.listdir(out)) if os.path.isdir(out) else []
    for name in names:
        with open(os.path.join(out, name), "rb") as f:
            content = f.read()
        digest.update(b"%s\0%d\0" % (name.encode("utf-8", "surrogateescape"), len(content)))
        digest.update(content)

    print("tables: %d, converted: %d, failed with one message: %d, malformed output: %d, "
          "service alive: %s, standard error: %d bytes"
          % (len(tables), converted, sum(failed.values()), len(malformed),
             "yes" if alive else "NO", len(stderr)))
    print("CSV files: %d, sha256 of names and bytes: %s" % (len(names), digest.hexdigest()))
    for message, count in sorted(failed.items()):
        print("  %4d x %s" % (count, message))
    for line in malformed:
        print("MALFORMED: %r" % line)
    if stderr:
        sys.stdout.write("standard error:\n" + stderr.decode("utf-8", "replace"))
    ok = (seen == len(tables) and converted + sum(failed.values()) == len(tables)
          and not malformed and alive and not stderr)
    if ok:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print("data left in " + work)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
