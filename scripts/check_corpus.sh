#!/usr/bin/env bash
# Reads every DBF table below a directory with dbf-inspect built with the
# address and undefined-behaviour sanitizers, and prints one line per table.
# A table that cannot be read is a result, not a failure; a crash, a
# sanitizer report or any output on standard error is, and makes the script
# end with status 1.
#
#   scripts/check_corpus.sh DIR [BUILD_DIR]     (BUILD_DIR: build/asan)
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 DIR [BUILD_DIR]" >&2
  exit 2
fi
dir=$1
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build/asan}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DQUESSEL_SANITIZE=ON >/dev/null
fi
ninja -C "$build" -j2 dbf-inspect >/dev/null
inspect=$build/tools/dbf-inspect

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

tables=0
bad=0
# Names may hold blanks; find hands them over NUL-separated.
find "$dir" -type f -iname '*.dbf' -print0 | sort -z | {
  while IFS= read -r -d '' table; do
    tables=$((tables + 1))
    status=0
    "$inspect" "$table" 2>"$errors" || status=$?
    if [ "$status" -ne 0 ] || [ -s "$errors" ]; then
      bad=$((bad + 1))
      echo "FAILED (exit status $status): $table"
      sed 's/^/  /' "$errors"
    fi
  done
  echo "tables: $tables, crashes or sanitizer reports: $bad"
  [ "$bad" -eq 0 ]
}
